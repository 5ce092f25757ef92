// Groups made through the API: creation, chain start, membership and admin
// changes, and retrieval of a session through a group the caller belongs to.
// The key-generation and member listings are group_key_routes.cpp's (they
// serve seeded and created groups alike).
//
// What the server checks, as a real one would: the creator is an admin and
// every admin a member; the first generation's key is wrapped for every
// active device of every member (and nobody else); the chain blocks pass the
// server's own block checks and list exactly the server's member list; only
// admins change a group; an addition wraps every generation for every active
// device of every new member. A removal stores the admin's "members" block
// and then the server's own unsigned "server-remove-members" block, so that
// a client replaying the chain no longer counts the removed users.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_server/api_server.hpp"
#include "fake_server/chain_check.hpp"
#include "fake_server/chain_store.hpp"
#include "fake_server/jwt.hpp"
#include "fake_server/routes.hpp"
#include "utils/validators.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// Seconds added to the current Unix time to give each generation's key_expiration_date, both at
// creation and at every renewal.
constexpr std::int64_t kGroupKeyLifetime = 157'680'000;
// Rights given to each member on each generation's message: read and forward, never revoke.
// Additions, renewals and conversions use the same value.
const Rights kMemberRights{.Read = true, .Forward = true, .Revoke = false};

// Whole seconds since the Unix epoch. Used for expiration dates and for the created_at of the
// server's removal block.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One wrapped key of a group request.
struct GroupKey {
  // Read from "created_for_key"; checkCoverage requires it to be the id of an active device of a
  // member.
  std::string DeviceId;
  // Read from "created_for_key_hash"; must equal that device's stored EncryptionKeyHash, or the
  // request is refused.
  std::string KeyHash;
  // The wrapped key itself, from "encrypted_message_key"; an empty one is refused by
  // checkCoverage.
  std::string Token;
};

// A list of texts; false when it is absent or anything but texts.
bool readIds(const json& obj, const char* key, std::vector<std::string>& out) {
  // `out` is appended to and never cleared, so on a false return it may already hold the texts
  // read before the bad element. Every caller passes a fresh vector.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Every element must be an object carrying all three text fields; one bad element refuses the
// whole list. Emptiness of the values is left to checkCoverage.
bool readKeys(const json& list, std::vector<GroupKey>& out) {
  if (!list.is_array()) return false;
  for (const auto& k : list) {
    if (!k.is_object()) return false;
    GroupKey g;
    if (!ReadText(k, "created_for_key", g.DeviceId) || !ReadText(k, "created_for_key_hash", g.KeyHash) ||
        !ReadText(k, "encrypted_message_key", g.Token)) {
      return false;
    }
    out.push_back(std::move(g));
  }
  return true;
}

// Distinct when the set built from the ids has as many entries as the list. For example, [A, B, A]
// gives a set of 2 against 3 ids, so the result is false.
bool unique(const std::vector<std::string>& ids) { return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size(); }

// "" when `ids` are distinct existing users (not groups) as canonical UUIDs,
// else the refusal's detail.
std::string checkUsers(const ServerState& state, const std::vector<std::string>& ids) {
  // The duplicate test runs over the whole list before any id is looked at. After that the first
  // failing id decides the detail: a bad UUID, then an unknown user, then a group.
  if (!unique(ids)) return "a user is listed twice";
  for (const auto& id : ids) {
    if (!utils::CheckUUID(id)) return "not a user id: " + id;
    const UserRecord* u = state.FindUser(id);
    if (u == nullptr) return "unknown user " + id;
    if (u->IsGroup) return "a group cannot be a member";
  }
  return "";
}

// "" when `keys` hold exactly one valid key for each active device of
// `users`, else the refusal's detail.
std::string checkCoverage(const ServerState& state, const std::vector<std::string>& users,
                          const std::vector<GroupKey>& keys) {
  // Only active devices that have an encryption key are expected. For example, if member A has
  // active d1 and a non-active d2, expected is {d1}; keys [d1] pass, [d1, d2] are refused, and []
  // fails the final count.
  std::set<std::string> expected;
  for (const auto& u : users) {
    for (const DeviceRecord* d : state.DevicesOf(u)) {
      if (d->State == kDeviceActive && !d->EncryptionKey.empty()) expected.insert(d->Id);
    }
  }
  std::set<std::string> seen;
  for (const GroupKey& k : keys) {
    // This test comes before FindDevice is dereferenced below. As a result the lookup only runs
    // for ids taken from DevicesOf.
    if (!expected.contains(k.DeviceId)) return "a key for a device that is not a member's: " + k.DeviceId;
    if (!seen.insert(k.DeviceId).second) return "two keys for device " + k.DeviceId;
    if (state.FindDevice(k.DeviceId)->EncryptionKeyHash != k.KeyHash) return "wrong key hash for " + k.DeviceId;
    if (k.Token.empty()) return "empty key for " + k.DeviceId;
  }
  // The checks above have made every seen id expected and unique. So equal sizes mean each
  // expected device got exactly one key.
  if (seen.size() != expected.size()) return "the keys do not cover every device of every member";
  return "";
}

// `list` ([{message_id, message_keys}]): one entry per generation of `g`,
// each wrapping that generation's key for every active device of `userId`;
// the keys are appended to `perGeneration`.
std::optional<Answer> readGenerationKeys(const ServerState& state, const GroupRecord& g, const std::string& userId,
                                         const json& list, std::map<std::string, std::vector<GroupKey>>& perGeneration) {
  // The count is checked first. An entry must name a known generation and must not repeat, so with
  // equal counts every generation is covered exactly once. For generations {m1, m2}: [m1, m2]
  // passes, [m1] fails on count, and [m1, m1] fails as repeated.
  if (!list.is_array() || list.size() != g.Generations.size()) {
    return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", "not one entry per generation for " + userId);
  }
  std::set<std::string> generations;
  for (const auto& entry : list) {
    std::string messageId;
    std::vector<GroupKey> keys;
    if (!entry.is_object() || !ReadText(entry, "message_id", messageId) || !entry.contains("message_keys") ||
        !readKeys(entry["message_keys"], keys)) {
      return ErrorAnswer(400, "BAD_REQUEST", "a generation entry is malformed");
    }
    const bool known = std::any_of(g.Generations.begin(), g.Generations.end(),
                                   [&](const GroupGenerationRecord& r) { return r.MessageId == messageId; });
    if (!known || !generations.insert(messageId).second) {
      return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", "unknown or repeated generation " + messageId);
    }
    // Coverage is checked for this one user only, so each user's entry wraps every generation for
    // that user's active devices alone.
    if (const std::string bad = checkCoverage(state, {userId}, keys); !bad.empty()) {
      return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", bad);
    }
    // Keys from several users' entries gather under the same generation. Nothing is written to a
    // message here; callers store them only after every later check passes.
    auto& all = perGeneration[messageId];
    all.insert(all.end(), keys.begin(), keys.end());
  }
  return std::nullopt;
}

// Looks the group up by id among the server's groups; null when it does not exist.
GroupRecord* findGroup(Call& c, const std::string& id) {
  auto it = c.State.Groups.find(id);
  return it == c.State.Groups.end() ? nullptr : &it->second;
}

// Linear scan of the group's members. `second` is the admin flag. The returned pointer points into
// g.Members, so it must not be kept across an edit of that list.
const std::pair<std::string, bool>* memberEntry(const GroupRecord& g, const std::string& id) {
  for (const auto& m : g.Members) {
    if (m.first == id) return &m;
  }
  return nullptr;
}

// The group named in the path, changed by one of its admins only. Sets
// `refusal` when the caller may not change it.
GroupRecord* adminGroup(Call& c, std::optional<Answer>& refusal) {
  // Param(1) is the group id taken from the route's first capture. The refusals come in a fixed
  // order: unknown group (not found), caller not an admin (403), chain not started (400). A
  // non-admin therefore sees 403 even for an uninitialized group.
  GroupRecord* g = findGroup(c, c.Param(1));
  if (g == nullptr) {
    refusal = NotFoundModel("TovanUser");
    return nullptr;
  }
  const auto* me = memberEntry(*g, c.Who.UserId);
  if (me == nullptr || !me->second) {
    refusal = ErrorAnswer(403, "GROUPS_NOT_ADMIN", "only an admin changes a group");
    return nullptr;
  }
  if (!g->Initialized) {
    refusal = ErrorAnswer(400, "GROUPS_NOT_INITIALIZED", "the group's chain is not started");
    return nullptr;
  }
  return g;
}

// A device that already has a token on the message has it replaced, not duplicated. Conversion
// relies on this when a caller who is already a member sends keys again.
void addTokens(MessageRecord& m, const std::vector<GroupKey>& keys) {
  for (const GroupKey& k : keys) {
    std::erase_if(m.Tokens, [&](const TokenRecord& t) { return t.DeviceId == k.DeviceId; });
    m.Tokens.push_back(TokenRecord{.DeviceId = k.DeviceId, .KeyHash = k.KeyHash, .Token = k.Token});
  }
}

// The shape used for a generation in the create and renew answers and in each page of
// fetchTemporaryKey.
json generationJSON(const std::string& groupId, const GroupGenerationRecord& g) {
  return {{"created", g.Created},
          {"generated_by_user_id", g.GeneratedById},
          {"group_id", groupId},
          {"message_id", g.MessageId},
          {"encrypted_encryption_privkey", g.EncryptedEncryptionKey},
          {"encrypted_signing_privkey", g.EncryptedSigningKey},
          {"key_expiration_date", g.KeyExpirationDate}};
}

// A "members" block of an admin: signed by the group device's key, listing
// exactly `expected` (any order), appended at the chain's end.
std::optional<Answer> appendMembersBlock(ServerState& state, const GroupRecord& g, const json& block,
                                         const std::vector<std::string>& expected) {
  // The "members" list is read from the block's operation. Anything that is not an object with a
  // text list there is refused before the comparison.
  std::vector<std::string> listed;
  if (!block.is_object() || !readIds(BlockOperation(block), "members", listed)) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "not a members block");
  }
  // Both lists are sorted before comparing, so order does not matter but multiplicity does. For
  // example, a block listing [A, A] for expected [A] is refused.
  std::vector<std::string> want = expected;
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  if (listed != want) return ErrorAnswer(400, "GROUPS_MEMBERS_BLOCK_MISMATCH", "the block does not list the members");
  // The signer is the group device with its current signing key. After a renewal that is the
  // renewed key, because renewKey replaces the device keys.
  const DeviceRecord& device = state.Devices.at(g.DeviceId);
  return AppendBlock(state, state.Users.at(g.Id), block,
                     BlockRules{.Type = "members", .SignerDeviceId = device.Id, .SignerKey = device.SigningKey});
}

// The server's own block removing `removed` from the group's members.
void appendServerRemoval(ServerState& state, const std::string& groupId, const std::vector<std::string>& removed) {
  // The block continues the group user's chain: its position is the current chain length and it
  // links to the last hash. Its hash is SHA-256 over the canonical transaction, and its signature
  // field is left empty because the server signs nothing.
  UserRecord& user = state.Users.at(groupId);
  const auto position = static_cast<std::int64_t>(user.Chain.size());
  const json transaction = {{"signer", {{"user", "server"}, {"device_id", ""}}},
                            {"position", position},
                            {"previous_hash", user.LastHash()},
                            {"created_at", nowUnix()},
                            {"expire_at", 0},
                            {"operation", {{"type", "server-remove-members"}, {"members", removed}}}};
  const std::string hash = Sha256Hex(CanonicalTransaction(transaction).value_or(""));
  const json block = {{"transaction", transaction},
                      {"extras", {{"pubkeys", json::array()}}},
                      {"signature", {{"protocol", "2"}, {"hash", hash}, {"signature", ""}}}};
  // Appended directly, not through AppendBlock, so the server's block checks do not run on this
  // block.
  user.Chain.push_back(ChainEntry{.Block = block, .Hash = hash, .Position = position, .Created = NowText()});
}

// POST /api/group/
Answer createGroup(Call& c) {
  // Only a registered, non-group user may create. The creator's team becomes the group user's
  // team.
  const UserRecord* creator = c.State.FindUser(c.Who.UserId);
  if (creator == nullptr || creator->IsGroup) return ErrorAnswer(403, "GROUPS_USER_UNREGISTERED", "not a user");
  std::string name, encryptionKey, signingKey, sealedEncryption, sealedSigning;
  std::vector<std::string> members, admins;
  std::vector<GroupKey> keys;
  if (!ReadText(c.Body, "group_name", name) || !ReadText(c.Body, "encrypt_pubkey", encryptionKey) ||
      !ReadText(c.Body, "signing_pubkey", signingKey) ||
      !ReadText(c.Body, "encrypted_encryption_privkey", sealedEncryption) ||
      !ReadText(c.Body, "encrypted_signing_privkey", sealedSigning) || !readIds(c.Body, "members", members) ||
      !readIds(c.Body, "admins", admins) || !c.Body.contains("message_keys") || !readKeys(c.Body["message_keys"], keys)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  // Member ids are checked before the admin rules. A creator missing from `admins` is refused
  // next, and then every admin must also appear in `members`; together these make the creator a
  // member.
  if (const std::string bad = checkUsers(c.State, members); !bad.empty()) {
    return ErrorAnswer(400, "GROUPS_INVALID_MEMBERS", bad);
  }
  if (std::find(admins.begin(), admins.end(), c.Who.UserId) == admins.end()) {
    return ErrorAnswer(400, "GROUPS_CREATE_SELF_NOT_ADMIN", "the creator must be an admin");
  }
  for (const auto& a : admins) {
    if (std::find(members.begin(), members.end(), a) == members.end()) {
      return ErrorAnswer(400, "GROUPS_CREATE_ADMIN_NOT_MEMBER", "an admin is not a member");
    }
  }
  // The first generation's keys must cover exactly the active devices of the listed members.
  if (const std::string bad = checkCoverage(c.State, members, keys); !bad.empty()) {
    return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", bad);
  }
  // The group device starts pending. initSigchain makes it active once its creation block is
  // accepted.
  DeviceRecord device{.Id = NewUUID(),
                      .Name = "group device",
                      .EncryptionKey = encryptionKey,
                      .SigningKey = signingKey,
                      .EncryptionKeyHash = PublicKeyHash(encryptionKey),
                      .SigningKeyHash = PublicKeyHash(signingKey),
                      .State = kDevicePending,
                      .Provisioned = true,
                      .Created = NowText(),
                      .Updated = NowText()};
  // An empty hash from PublicKeyHash is taken to mean the public key is unusable. Checking here
  // refuses the request before any record is stored.
  if (device.EncryptionKeyHash.empty() || device.SigningKeyHash.empty()) {
    return ErrorAnswer(400, "INVALID_PUBLIC_KEY", "bad public key");
  }

  // Until initSigchain succeeds, adminGroup refuses every change to this group.
  GroupRecord g{.Id = NewUUID(), .DeviceId = device.Id, .Initialized = false};
  device.UserId = g.Id;
  // The creator owns the generation's message. Each member gets read rights on it in the loop
  // below, and the wrapped keys become its tokens.
  MessageRecord message{.Id = NewUUID(), .OwnerId = c.Who.UserId, .Created = NowText()};
  addTokens(message, keys);
  for (const auto& m : members) {
    message.UserRights[m] = kMemberRights;
    // Members keep the request's order, and each is flagged admin when also listed in `admins`.
    g.Members.emplace_back(m, std::find(admins.begin(), admins.end(), m) != admins.end());
  }
  g.Generations.push_back(GroupGenerationRecord{.MessageId = message.Id,
                                                .GeneratedById = c.Who.UserId,
                                                .EncryptedEncryptionKey = sealedEncryption,
                                                .EncryptedSigningKey = sealedSigning,
                                                .KeyExpirationDate = nowUnix() + kGroupKeyLifetime,
                                                .Created = NowText()});
  // The group is also stored as a user record flagged IsGroup. Its one device is the group device,
  // and its chain holds the group's blocks.
  c.State.Users[g.Id] = UserRecord{.Id = g.Id, .DisplayName = name, .TeamId = creator->TeamId, .IsGroup = true,
                                   .DeviceIds = {device.Id}, .Created = NowText()};
  // The answer is built before the moves below. It reads device.Id, g.Id and the first generation,
  // which are no longer usable once moved.
  const json answer = {
      {"group",
       {{"created", NowText()},
        {"is_group_initialized", false},
        {"tovanuser", {{"id", g.Id}, {"display_name", name}}},
        {"device_id", device.Id},
        {"primary_email", ""}}},
      {"groupdevicekey", generationJSON(g.Id, g.Generations.front())}};
  c.State.Devices[device.Id] = std::move(device);
  c.State.Messages[message.Id] = std::move(message);
  c.State.Groups[g.Id] = std::move(g);
  return JsonAnswer(200, answer);
}

// POST /api/group/{id}/init_sigchain/ {transaction_data, transaction_data_members}
Answer initSigchain(Call& c) {
  // Only an admin starts the chain. The admin check runs before the initialized check, so a
  // non-admin is refused with 403 even when the chain has already started.
  GroupRecord* g = findGroup(c, c.Param(1));
  if (g == nullptr) return NotFoundModel("TovanUser");
  const auto* me = memberEntry(*g, c.Who.UserId);
  if (me == nullptr || !me->second) return ErrorAnswer(403, "GROUPS_NOT_ADMIN", "only an admin starts the chain");
  if (g->Initialized) return ErrorAnswer(400, "GROUPS_ALREADY_INITIALIZED", "the chain is started");
  if (!c.Body.contains("transaction_data") || !c.Body.contains("transaction_data_members")) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "a block is missing");
  }
  DeviceRecord& device = c.State.Devices.at(g->DeviceId);
  UserRecord& user = c.State.Users.at(g->Id);
  // A copy of the chain, restored if the members block is refused after the creation block was
  // accepted.
  const std::vector<ChainEntry> before = user.Chain;
  // The creation block must name the group device and its key hashes and be signed by that device,
  // all as created by createGroup.
  const BlockRules creation{.Type = "creation",
                            .NamedDeviceId = device.Id,
                            .EncryptionKeyHash = device.EncryptionKeyHash,
                            .SigningKeyHash = device.SigningKeyHash,
                            .SignerDeviceId = device.Id,
                            .SignerKey = device.SigningKey};
  if (auto refused = AppendBlock(c.State, user, c.Body["transaction_data"], creation)) return *refused;
  std::vector<std::string> members;
  // The members block must list exactly the members stored at creation, in any order.
  for (const auto& m : g->Members) members.push_back(m.first);
  // The device is already active when the members block is checked. If that check fails, the state
  // goes back to pending along with the chain.
  device.State = kDeviceActive;
  if (auto refused = appendMembersBlock(c.State, *g, c.Body["transaction_data_members"], members)) {
    user.Chain = before;  // both blocks or neither
    device.State = kDevicePending;
    return *refused;
  }
  // Set only after both blocks are in. From now on adminGroup allows changes.
  g->Initialized = true;
  return JsonAnswer(200, {{"status", "ok"}});
}

// POST /api/group/{id}/members/ {edited_tovanusers_device_messages,
// transaction_data_members, added_admins}
Answer addMembers(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  std::vector<std::string> addedAdmins;
  // The keys of this object are the user ids being added. Each value is that user's list of
  // generation entries.
  auto edited = c.Body.find("edited_tovanusers_device_messages");
  if (edited == c.Body.end() || !edited->is_object() || !readIds(c.Body, "added_admins", addedAdmins) ||
      !c.Body.contains("transaction_data_members")) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  std::vector<std::string> added;
  for (const auto& [id, v] : edited->items()) added.push_back(id);
  // An empty object is refused here, before any key or block is looked at.
  if (added.empty()) return ErrorAnswer(400, "BAD_REQUEST", "nobody to add");
  if (const std::string bad = checkUsers(c.State, added); !bad.empty()) {
    return ErrorAnswer(400, "GROUPS_INVALID_MEMBERS", bad);
  }
  for (const auto& id : added) {
    // Adding someone who is already a member refuses the whole request.
    if (memberEntry(*g, id) != nullptr) return ErrorAnswer(400, "GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP", id);
  }
  // An added admin must be one of the users being added. Existing members are made admins through
  // setAdmins instead.
  for (const auto& a : addedAdmins) {
    if (std::find(added.begin(), added.end(), a) == added.end()) {
      return ErrorAnswer(400, "GROUPS_ADD_MEMBERS_ADMIN_NOT_MEMBER", a);
    }
  }
  // Every generation, for every device of each new member.
  std::map<std::string, std::vector<GroupKey>> perGeneration;
  // Every entry is validated in full before the chain is touched, so a bad entry for any user
  // refuses the request with nothing stored.
  for (const auto& [id, list] : edited->items()) {
    if (auto refused = readGenerationKeys(c.State, *g, id, list, perGeneration)) return *refused;
  }
  // The block must list the current members followed by the new ones; order is ignored by
  // appendMembersBlock.
  std::vector<std::string> after;
  for (const auto& m : g->Members) after.push_back(m.first);
  after.insert(after.end(), added.begin(), added.end());
  // The chain block is the last check. A refusal here comes before any token, right or member is
  // written.
  if (auto refused = appendMembersBlock(c.State, *g, c.Body["transaction_data_members"], after)) return *refused;

  // Tokens for the new devices are added to each generation's message.
  for (const auto& [messageId, keys] : perGeneration) {
    MessageRecord& m = c.State.Messages.at(messageId);
    addTokens(m, keys);
  }
  for (const auto& id : added) {
    // Each new user gets rights on every generation, then joins the member list with the admin
    // flag taken from `added_admins`.
    for (const auto& generation : g->Generations) c.State.Messages.at(generation.MessageId).UserRights[id] = kMemberRights;
    g->Members.emplace_back(id, std::find(addedAdmins.begin(), addedAdmins.end(), id) != addedAdmins.end());
  }
  return JsonAnswer(200, {{"status", "ok"}});
}

// DELETE /api/group/{id}/members/ {tovanusers_id, transaction_data_members}
Answer removeMembers(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  std::vector<std::string> asked;
  // The body must carry a text list of user ids and a members block.
  if (!readIds(c.Body, "tovanusers_id", asked) || !c.Body.contains("transaction_data_members")) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  std::vector<std::string> removed;  // each once, in the order asked
  for (const auto& id : asked) {
    // Any id that is not a member refuses the request. Repeats are allowed and kept once: asked
    // [B, A, B] gives removed [B, A].
    if (memberEntry(*g, id) == nullptr) return ErrorAnswer(400, "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP", id);
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) removed.push_back(id);
  }
  if (removed.empty()) return ErrorAnswer(400, "BAD_REQUEST", "nobody to remove");
  // The remaining members keep their stored order. The admin's block must list exactly these.
  std::vector<std::string> remaining;
  for (const auto& m : g->Members) {
    if (std::find(removed.begin(), removed.end(), m.first) == removed.end()) remaining.push_back(m.first);
  }
  if (auto refused = appendMembersBlock(c.State, *g, c.Body["transaction_data_members"], remaining)) return *refused;
  // Added only after the admin's block is accepted, so it always follows it in the chain. The
  // member list is shrunk last.
  appendServerRemoval(c.State, g->Id, removed);
  std::erase_if(g->Members, [&](const auto& m) {
    return std::find(removed.begin(), removed.end(), m.first) != removed.end();
  });
  return JsonAnswer(200, {{"status", "ok"}});
}

// PATCH /api/group/{id}/members/ {members: [{tovanuser_id, is_admin}]}
Answer setAdmins(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  // Changes admin flags only; no chain block is involved.
  auto list = c.Body.find("members");
  if (list == c.Body.end() || !list->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "members is not a list");
  std::vector<std::pair<std::string, bool>> changes;
  for (const auto& e : *list) {
    std::string id;
    bool admin = false;
    if (!e.is_object() || !ReadText(e, "tovanuser_id", id) || !e.contains("is_admin") ||
        !ReadBool(e, "is_admin", admin)) {
      return ErrorAnswer(400, "BAD_REQUEST", "an element is malformed");
    }
    // Every element is validated before any flag changes, so one bad element leaves all flags as
    // they were.
    if (memberEntry(*g, id) == nullptr) return ErrorAnswer(400, "GROUPS_SET_ADMINS_NOT_MEMBER", id);
    changes.emplace_back(id, admin);
  }
  // Applied in request order, so a later element for the same id wins. For example, [{A, true},
  // {A, false}] leaves A not an admin.
  for (const auto& [id, admin] : changes) {
    for (auto& m : g->Members) {
      if (m.first == id) m.second = admin;
    }
  }
  return JsonAnswer(200, {{"status", "ok"}});
}

// POST /api/group/{id}/renew/ {transaction_data, encrypt_pubkey,
// signing_pubkey, encrypted_*_privkey, message_keys, group_tmr_keys_data}: a
// new generation, its key wrapped for every active device of every member
// and sealed with every temporary key of the group (and nothing else).
Answer renewKey(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  std::string encryptionKey, signingKey, sealedEncryption, sealedSigning;
  std::vector<GroupKey> keys;
  // An object keyed by temporary-key id. Each entry carries the key's data for the new generation
  // plus a new signature and group wrap.
  auto temporary = c.Body.find("group_tmr_keys_data");
  if (!ReadText(c.Body, "encrypt_pubkey", encryptionKey) || !ReadText(c.Body, "signing_pubkey", signingKey) ||
      !ReadText(c.Body, "encrypted_encryption_privkey", sealedEncryption) ||
      !ReadText(c.Body, "encrypted_signing_privkey", sealedSigning) || !c.Body.contains("message_keys") ||
      !readKeys(c.Body["message_keys"], keys) || !c.Body.contains("transaction_data") || temporary == c.Body.end() ||
      !temporary->is_object()) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  std::map<std::string, std::array<std::string, 3>> resealed;  // data, signature, group wrap
  // Each entry must name a temporary key of this group and carry three non-empty texts. Nothing is
  // stored until the block is accepted.
  for (const auto& [id, entry] : temporary->items()) {
    auto k = c.State.GroupTemporaryKeys.find(id);
    if (k == c.State.GroupTemporaryKeys.end() || k->second.GroupId != g->Id) {
      return ErrorAnswer(400, "GROUPS_TMR_KEYS_MISMATCH", "not a temporary key of the group: " + id);
    }
    std::array<std::string, 3> r;
    if (!entry.is_object() || !ReadText(entry, "data", r[0]) || !ReadText(entry, "signature", r[1]) ||
        !ReadText(entry, "encrypted_symkey_group", r[2]) || r[0].empty() || r[1].empty() || r[2].empty()) {
      return ErrorAnswer(400, "BAD_REQUEST", "a temporary key entry is malformed");
    }
    resealed[id] = std::move(r);
  }
  // The reverse check: every temporary key of this group must appear in the request. Together with
  // the loop above, the sets must match exactly.
  for (const auto& [id, k] : c.State.GroupTemporaryKeys) {
    if (k.GroupId == g->Id && !resealed.contains(id)) {
      return ErrorAnswer(400, "GROUPS_TMR_KEYS_MISMATCH", "temporary key " + id + " is not re-sealed");
    }
  }
  std::vector<std::string> members;
  for (const auto& m : g->Members) members.push_back(m.first);
  // The new generation's key must cover exactly the active devices of the current members.
  if (const std::string bad = checkCoverage(c.State, members, keys); !bad.empty()) {
    return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", bad);
  }
  DeviceRecord& device = c.State.Devices.at(g->DeviceId);
  // An empty hash from either key refuses the request before the renewal block is checked.
  const std::string encryptionHash = PublicKeyHash(encryptionKey), signingHash = PublicKeyHash(signingKey);
  if (encryptionHash.empty() || signingHash.empty()) return ErrorAnswer(400, "INVALID_PUBLIC_KEY", "bad public key");
  // The renewal block must name the group device with the new key hashes and be signed with the
  // device's current (old) signing key.
  const BlockRules rules{.Type = "renewal",
                         .NamedDeviceId = device.Id,
                         .EncryptionKeyHash = encryptionHash,
                         .SigningKeyHash = signingHash,
                         .SignerDeviceId = device.Id,
                         .SignerKey = device.SigningKey};
  // After the block is accepted, the device takes on the new keys. Later blocks, such as members
  // blocks, must be signed with the new signing key.
  if (auto refused = AppendBlock(c.State, c.State.Users.at(g->Id), c.Body["transaction_data"], rules)) return *refused;
  device.EncryptionKey = encryptionKey;
  device.SigningKey = signingKey;
  device.EncryptionKeyHash = encryptionHash;
  device.SigningKeyHash = signingHash;
  device.Updated = NowText();

  // Each current member gets rights on the new generation's message, as at creation.
  MessageRecord message{.Id = NewUUID(), .OwnerId = c.Who.UserId, .Created = NowText()};
  addTokens(message, keys);
  for (const auto& m : members) message.UserRights[m] = kMemberRights;
  g->Generations.push_back(GroupGenerationRecord{.MessageId = message.Id,
                                                 .GeneratedById = c.Who.UserId,
                                                 .EncryptedEncryptionKey = sealedEncryption,
                                                 .EncryptedSigningKey = sealedSigning,
                                                 .KeyExpirationDate = nowUnix() + kGroupKeyLifetime,
                                                 .Created = NowText()});
  // Each temporary key gets data for the new generation, keyed by its message id, alongside what
  // it already seals. Its signature and group wrap are replaced. This loop runs before `message`
  // is moved because it reads message.Id.
  for (auto& [id, r] : resealed) {
    GroupTemporaryKeyRecord& k = c.State.GroupTemporaryKeys.at(id);
    k.Data[message.Id] = r[0];
    k.Signature = r[1];
    k.SealedForGroup = r[2];
  }
  c.State.Messages[message.Id] = std::move(message);
  // The group's creation time and name come from the group's user record.
  return JsonAnswer(200, {{"group",
                           {{"created", c.State.Users.at(g->Id).Created},
                            {"tovanuser", {{"id", g->Id}, {"display_name", c.State.Users.at(g->Id).DisplayName}}},
                            {"deviceId", device.Id}}},
                          {"groupdevicekey", generationJSON(g->Id, g->Generations.back())}});
}

// ---------------------------------------------- two-man-rule temporary keys

json temporaryKeyJSON(const GroupTemporaryKeyRecord& k, bool full) {
  // The short form, used for list pages and the create answer.
  json out = {{"id", k.Id},
              {"group_id", k.GroupId},
              {"created", k.Created},
              {"is_admin", k.IsAdmin},
              {"created_by_id", k.CreatedById},
              {"auth_factor_type", k.FactorType}};
  // The full form adds the key's group wrap and signature. listTemporaryKeys gives it when asked
  // with full=true.
  if (full) {
    out["encrypted_symkey_group"] = k.SealedForGroup;
    out["symkey_signature"] = k.Signature;
  }
  return out;
}

// One page (query "page", from 1) of `keys`: {status, nb_page, results}.
Answer keysPage(Call& c, const std::vector<const GroupTemporaryKeyRecord*>& keys, bool full) {
  // The page defaults to 1 when absent. Anything below 1 is refused.
  const auto page = QueryInt(c.Request, "page", 1);
  if (!page || *page < 1) return ErrorAnswer(400, "BAD_REQUEST", "bad page");
  // Slice turns the key count, the page and the state's page size into a range of indexes and a
  // page count. The loop reads keys[First] up to keys[Last - 1].
  const PageSlice slice = Slice(static_cast<std::int64_t>(keys.size()), *page, c.State.TmrPageSize);
  json results = json::array();
  for (std::int64_t i = slice.First; i < slice.Last; ++i) {
    results.push_back(temporaryKeyJSON(*keys[static_cast<std::size_t>(i)], full));
  }
  return JsonAnswer(200, {{"status", "ok"}, {"nb_page", slice.Pages}, {"results", results}});
}

// GET /api/group/{id}/twomenrule_temporary_keys/?page=N[&full=true]: the
// group's temporary keys, for its admins.
Answer listTemporaryKeys(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  std::vector<const GroupTemporaryKeyRecord*> keys;
  // Only the temporary keys of this group are listed, in the order the state holds them.
  for (const auto& [id, k] : c.State.GroupTemporaryKeys) {
    if (k.GroupId == g->Id) keys.push_back(&k);
  }
  // The full form is given only when the query value is exactly "true".
  return keysPage(c, keys, c.Request.QueryParam("full") == std::optional<std::string>("true"));
}

// POST /api/group/{id}/twomenrule_temporary_keys/ {is_admin,
// auth_factor_type, auth_factor_value, encrypted_symkey_roek,
// encrypted_symkey_group, symkey_signature, data}: by an admin; data seals
// every generation of the group and nothing else.
Answer createTemporaryKey(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  // The creator and the creation time are set by the server, not taken from the body.
  GroupTemporaryKeyRecord k{.Id = NewUUID(), .GroupId = g->Id, .CreatedById = c.Who.UserId, .Created = NowText()};
  auto data = c.Body.find("data");
  if (!c.Body.contains("is_admin") || !ReadBool(c.Body, "is_admin", k.IsAdmin) ||
      !ReadText(c.Body, "auth_factor_type", k.FactorType) || !ReadText(c.Body, "auth_factor_value", k.FactorValue) ||
      !ReadText(c.Body, "encrypted_symkey_roek", k.SealedForRoek) ||
      !ReadText(c.Body, "encrypted_symkey_group", k.SealedForGroup) ||
      !ReadText(c.Body, "symkey_signature", k.Signature) || data == c.Body.end() || !data->is_object()) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  // The factor type must be "EM" or "SMS", and every other text must be non-empty.
  if ((k.FactorType != "EM" && k.FactorType != "SMS") || k.FactorValue.empty() || k.SealedForRoek.empty() ||
      k.SealedForGroup.empty() || k.Signature.empty()) {
    return ErrorAnswer(400, "BAD_REQUEST", "an empty or unknown value");
  }
  // Each value must be a non-empty text. The object's keys name the generations being sealed.
  for (const auto& [messageId, sealed] : data->items()) {
    if (!sealed.is_string() || sealed.get<std::string>().empty()) return ErrorAnswer(400, "BAD_REQUEST", "bad data");
    k.Data[messageId] = sealed.get<std::string>();
  }
  std::set<std::string> generations;
  for (const auto& gen : g->Generations) generations.insert(gen.MessageId);
  std::set<std::string> sealed;
  for (const auto& [messageId, v] : k.Data) sealed.insert(messageId);
  // The sealed generations must equal the group's generations exactly. For generations {m1, m2},
  // data for {m1} and data for {m1, m2, m3} are both refused.
  if (sealed != generations) {
    return ErrorAnswer(400, "GROUPS_MESSAGE_KEYS_MISMATCH", "data does not seal every generation of the group");
  }
  // The answer is built before the record is moved into the state.
  const json answer = temporaryKeyJSON(k, false);
  c.State.GroupTemporaryKeys[k.Id] = std::move(k);
  return JsonAnswer(200, answer);
}

// DELETE /api/group/{id}/manage/{key id}/: by an admin.
Answer deleteTemporaryKey(Call& c) {
  std::optional<Answer> refusal;
  GroupRecord* g = adminGroup(c, refusal);
  if (g == nullptr) return *refusal;
  // Param(2) is the key id. A key of another group is answered as not found, not as forbidden.
  auto k = c.State.GroupTemporaryKeys.find(c.Param(2));
  if (k == c.State.GroupTemporaryKeys.end() || k->second.GroupId != g->Id) return ErrorAnswer(404, "TMR_KEY_NOT_FOUND", "no such temporary key");
  c.State.GroupTemporaryKeys.erase(k);
  return JsonAnswer(200, {{"status", "ok"}});
}

// The temporary key named in the path, when the request's factor token
// proves its factor; sets `refusal` otherwise.
GroupTemporaryKeyRecord* provenKey(Call& c, std::optional<Answer>& refusal) {
  // The factor token comes from the AUTHORIZATION header and is checked against the state's
  // FactorSecret. Membership is not checked; the factor is what the caller must prove.
  const auto factor = VerifyFactorBearer(c.State.FactorSecret, c.Request.Header("AUTHORIZATION"));
  if (!factor) {
    refusal = ErrorAnswer(403, "INVALID_TMR_JWT", "no valid factor token");
    return nullptr;
  }
  auto k = c.State.GroupTemporaryKeys.find(c.Param(2));
  // The key must exist, belong to the group in the path, carry the token's factor type and value,
  // and point to a group that still exists. Any mismatch gives the same 404.
  if (k == c.State.GroupTemporaryKeys.end() || k->second.GroupId != c.Param(1) ||
      k->second.FactorType != factor->Type || k->second.FactorValue != factor->Value ||
      !c.State.Groups.contains(k->second.GroupId)) {
    refusal = ErrorAnswer(404, "TMR_KEY_NOT_FOUND", "no such temporary key for this factor");
    return nullptr;
  }
  return &k->second;
}

// GET /api/group/{id}/manage/{key id}/convert/?page=N with the factor token:
// the key and one page of the generations it seals.
Answer fetchTemporaryKey(Call& c) {
  std::optional<Answer> refusal;
  GroupTemporaryKeyRecord* k = provenKey(c, refusal);
  if (k == nullptr) return *refusal;
  // Checked after the factor, so a caller without a valid token gets 403 whatever the page.
  const auto page = QueryInt(c.Request, "page", 1);
  if (!page || *page < 1) return ErrorAnswer(400, "BAD_REQUEST", "bad page");
  GroupRecord& g = c.State.Groups.at(k->GroupId);
  // The caller is recorded as converting this group; convertTemporaryKey clears the mark.
  g.Converting.insert(c.Who.UserId);
  std::vector<const GroupGenerationRecord*> sealed;
  // Generations are listed in group order, and only those the key holds data for.
  for (const auto& gen : g.Generations) {
    if (k->Data.contains(gen.MessageId)) sealed.push_back(&gen);
  }
  const PageSlice slice = Slice(static_cast<std::int64_t>(sealed.size()), *page, c.State.TmrPageSize);
  json results = json::array();
  for (std::int64_t i = slice.First; i < slice.Last; ++i) {
    const GroupGenerationRecord& gen = *sealed[static_cast<std::size_t>(i)];
    // Each result pairs the key's data for that generation with the generation's own fields.
    results.push_back({{"data", k->Data.at(gen.MessageId)}, {"group_device_key", generationJSON(g.Id, gen)}});
  }
  const json key = {{"status", k->Id},
                    {"group_id", k->GroupId},
                    {"created", k->Created},
                    {"is_admin", k->IsAdmin},
                    {"created_by_id", k->CreatedById},
                    {"auth_factor_type", k->FactorType},
                    {"encrypted_symkey_roek", k->SealedForRoek},
                    {"symkey_signature", k->Signature}};
  return JsonAnswer(200, {{"status", "ok"}, {"nb_page", slice.Pages}, {"gtmrtk", key}, {"results", results}});
}

// POST /api/group/{id}/manage/{key id}/convert/ {delete_on_convert,
// edited_tovanusers_device_messages: {caller: [{message_id, message_keys}]},
// transaction_data_members} with the factor token: the caller joins the
// group, every generation wrapped for every active device of the caller.
Answer convertTemporaryKey(Call& c) {
  std::optional<Answer> refusal;
  GroupTemporaryKeyRecord* k = provenKey(c, refusal);
  if (k == nullptr) return *refusal;
  GroupRecord& g = c.State.Groups.at(k->GroupId);
  bool deleteOnConvert = false;
  auto edited = c.Body.find("edited_tovanusers_device_messages");
  // `edited` must hold exactly one entry, and it must be keyed by the caller, so a conversion can
  // only add the caller.
  if (!ReadBool(c.Body, "delete_on_convert", deleteOnConvert) || edited == c.Body.end() || !edited->is_object() ||
      edited->size() != 1 || !edited->contains(c.Who.UserId) || !c.Body.contains("transaction_data_members")) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member is missing or has the wrong type");
  }
  std::map<std::string, std::vector<GroupKey>> perGeneration;
  // As with additions, the caller's entry must wrap every generation for each of the caller's
  // active devices.
  if (auto refused = readGenerationKeys(c.State, g, c.Who.UserId, (*edited)[c.Who.UserId], perGeneration)) {
    return *refused;
  }
  // A caller who is already a member may convert. The block then lists the members unchanged, and
  // the caller's admin flag stays as it is.
  const bool already = memberEntry(g, c.Who.UserId) != nullptr;
  std::vector<std::string> after;
  for (const auto& m : g.Members) after.push_back(m.first);
  if (!already) after.push_back(c.Who.UserId);
  // The block is the last check, so a refusal leaves tokens, rights and members untouched.
  if (auto refused = appendMembersBlock(c.State, g, c.Body["transaction_data_members"], after)) return *refused;

  for (const auto& [messageId, keys] : perGeneration) {
    MessageRecord& m = c.State.Messages.at(messageId);
    // addTokens replaces any token the caller's devices already had on these messages.
    addTokens(m, keys);
    m.UserRights[c.Who.UserId] = kMemberRights;
  }
  // A new member takes the admin flag from the temporary key's is_admin.
  if (!already) g.Members.emplace_back(c.Who.UserId, k->IsAdmin);
  g.Converting.erase(c.Who.UserId);
  // Runs last, because k points into the map entry that this erase removes.
  if (deleteOnConvert) c.State.GroupTemporaryKeys.erase(k->Id);
  return JsonAnswer(200, {{"status", "ok"}});
}

// GET /api/group/twomenrule_temporary_keys_search/?page=N[&group_id=] with the
// factor token: the temporary keys of that factor.
Answer searchTemporaryKeys(Call& c) {
  // Unlike provenKey, no group or key from the path is involved. Every key whose factor matches
  // the token is a candidate.
  const auto factor = VerifyFactorBearer(c.State.FactorSecret, c.Request.Header("AUTHORIZATION"));
  if (!factor) return ErrorAnswer(403, "INVALID_TMR_JWT", "no valid factor token");
  const auto groupId = c.Request.QueryParam("group_id");
  std::vector<const GroupTemporaryKeyRecord*> keys;
  for (const auto& [id, k] : c.State.GroupTemporaryKeys) {
    // Without group_id, the matching keys of every group are listed; with it, only that group's
    // keys.
    if (k.FactorType == factor->Type && k.FactorValue == factor->Value && (!groupId || k.GroupId == *groupId)) {
      keys.push_back(&k);
    }
  }
  return keysPage(c, keys, false);
}

// A key of `message` that `who` reads through a group it belongs to: the
// group must have the read right and a key wrapped for its device.
std::optional<GroupKeyHit> groupLookup(const ServerState& state, const MessageRecord& message,
                                       const SessionInfo& who) {
  // Each entry of the message's UserRights is checked. Entries that are not groups, or lack the
  // read right, are skipped.
  for (const auto& [id, rights] : message.UserRights) {
    auto g = state.Groups.find(id);
    if (g == state.Groups.end() || !rights.Read) continue;
    const bool member = std::any_of(g->second.Members.begin(), g->second.Members.end(),
                                    [&](const auto& m) { return m.first == who.UserId; });
    // The group needs a token wrapped for its group device. The first group that has one and
    // counts the caller as a member answers.
    const TokenRecord* token = message.TokenFor(g->second.DeviceId);
    if (member && token != nullptr) return GroupKeyHit{.GroupId = id, .Token = *token, .Acl = rights};
  }
  return std::nullopt;
}

}  // namespace

// Each regex capture becomes a path parameter: the group id is Param(1) and the temporary key id
// is Param(2).
void AddGroupRoutes(ApiServer& server) {
  server.Route("POST", "/api/group/", Access::Session, createGroup);
  server.Route("POST", "/api/group/([^/]+)/init_sigchain/", Access::Session, initSigchain);
  server.Route("POST", "/api/group/([^/]+)/members/", Access::Session, addMembers);
  server.Route("DELETE", "/api/group/([^/]+)/members/", Access::Session, removeMembers);
  server.Route("PATCH", "/api/group/([^/]+)/members/", Access::Session, setAdmins);
  server.Route("POST", "/api/group/([^/]+)/renew/", Access::Session, renewKey);
  server.Route("GET", "/api/group/twomenrule_temporary_keys_search/", Access::Session, searchTemporaryKeys);
  server.Route("GET", "/api/group/([^/]+)/twomenrule_temporary_keys/", Access::Session, listTemporaryKeys);
  server.Route("POST", "/api/group/([^/]+)/twomenrule_temporary_keys/", Access::Session, createTemporaryKey);
  server.Route("DELETE", "/api/group/([^/]+)/manage/([^/]+)/", Access::Session, deleteTemporaryKey);
  server.Route("GET", "/api/group/([^/]+)/manage/([^/]+)/convert/", Access::Session, fetchTemporaryKey);
  server.Route("POST", "/api/group/([^/]+)/manage/([^/]+)/convert/", Access::Session, convertTemporaryKey);
  // Installs groupLookup in the state as GroupLookup, for reading a message's key through a group.
  server.WithState([](ServerState& state) { state.GroupLookup = groupLookup; });
}

}  // namespace morva::fake_server
