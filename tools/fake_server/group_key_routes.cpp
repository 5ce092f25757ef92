// Key generations and member lists of the groups seeded in the state
// (group_key_seed.hpp), and the seeding itself.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "fake_server/api_server.hpp"
#include "fake_server/chain_check.hpp"
#include "fake_server/group_key_seed.hpp"
#include "fake_server/routes.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// Returns the fallback unless the whole text parses as a decimal integer: "3x", "" and values that
// overflow int64 all give the fallback, while "-2" gives -2.
std::int64_t queryInt(const RecordedRequest& r, const char* name, std::int64_t fallback) {
  const auto text = r.QueryParam(name);
  if (!text) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && end == text->data() + text->size() ? v : fallback;
}

// Linear scan of the (id, admin) pairs; the admin flag plays no part in membership.
bool isMember(const GroupRecord& g, const std::string& userId) {
  for (const auto& [id, admin] : g.Members) {
    if (id == userId) return true;
  }
  return false;
}

// GET /api/group/{id}/groupdevices/?page=N[&after_message=M]: the
// generations created after M (all of them without M), oldest first, for
// members only.
Answer listGenerations(Call& c) {
  // The group is looked up by the route's first capture, the path segment after /api/group/.
  auto it = c.State.Groups.find(c.Param(1));
  if (it == c.State.Groups.end()) return NotFoundModel("TovanUser");
  if (!isMember(it->second, c.Who.UserId)) return ErrorAnswer(403, "GROUPS_NOT_MEMBER", "not a member");
  const auto& gens = it->second.Generations;
  std::size_t start = 0;
  // An empty after_message counts as absent. Otherwise start moves just past the last generation
  // with that message id: with ids A, B, C and after_message=B, start is 2 and only C is listed.
  // An unknown id leaves start at gens.size(), so nothing is listed.
  if (auto after = c.Request.QueryParam("after_message"); after && !after->empty()) {
    start = gens.size();
    for (std::size_t i = 0; i < gens.size(); ++i) {
      if (gens[i].MessageId == *after) start = i + 1;
    }
  }
  // Page and page size are clamped to at least 1, and the slice counts only the generations from
  // start onward. This is why k is offset by start below.
  const std::int64_t page = std::max<std::int64_t>(1, queryInt(c.Request, "page", 1));
  const std::int64_t size = std::max<std::int64_t>(1, c.State.GroupDevicesPageSize);
  const PageSlice slice = Slice(static_cast<std::int64_t>(gens.size() - start), page, size);
  json results = json::array();
  for (std::int64_t k = slice.First; k < slice.Last; ++k) {
    const auto i = start + static_cast<std::size_t>(k);
    results.push_back({{"created", gens[i].Created},
                       {"generated_by_user_id", gens[i].GeneratedById},
                       {"group_id", it->first},
                       {"message_id", gens[i].MessageId},
                       {"encrypted_encryption_privkey", gens[i].EncryptedEncryptionKey},
                       {"encrypted_signing_privkey", gens[i].EncryptedSigningKey},
                       {"key_expiration_date", gens[i].KeyExpirationDate}});
  }
  return JsonAnswer(200, {{"status", "ok"}, {"NbPage", slice.Pages}, {"results", results}});
}

// GET /api/group/{id}/members/?page=N&page_size=S
Answer listMembers(Call& c) {
  auto it = c.State.Groups.find(c.Param(1));
  if (it == c.State.Groups.end()) return NotFoundModel("TovanUser");
  // Users listed in Converting may also read the member list, not only current members.
  if (!isMember(it->second, c.Who.UserId) && !it->second.Converting.contains(c.Who.UserId)) {
    return ErrorAnswer(403, "GROUPS_NOT_MEMBER", "not a member");
  }
  // Page is not clamped here: page 0 or a negative page starts i below zero, so the loop stops at
  // once and results are empty. Page 2 with size 100 and 150 members lists indexes 100 to 149.
  const std::int64_t page = queryInt(c.Request, "page", 1);
  std::int64_t size = queryInt(c.Request, "page_size", 100);
  if (size <= 0) size = 100;
  const auto& members = it->second.Members;
  const auto count = static_cast<std::int64_t>(members.size());
  json results = json::array();
  for (std::int64_t i = (page - 1) * size; i >= 0 && i < count && i < page * size; ++i) {
    const auto& [id, admin] = members[static_cast<std::size_t>(i)];
    // A member with no user record is listed with an empty display name.
    const UserRecord* u = c.State.FindUser(id);
    results.push_back({{"display_name", u ? u->DisplayName : ""}, {"id", id}, {"is_admin", admin}});
  }
  // NbPage is the ceiling of count/size: (150 + 99) / 100 = 2. No members gives 0 pages.
  return JsonAnswer(200, {{"results", results}, {"status", "ok"}, {"NbPage", (count + size - 1) / size}});
}

// Appends a block made by the library to the group's chain as the server
// would store it.
Status appendGroupBlock(ServerState& state, const std::string& groupId, sigchain::CreateTransactionOptions o) {
  // The group's chain lives on the UserRecord whose id is the group id. Each block takes the
  // current chain length as its position and the last hash as its predecessor, so blocks must be
  // appended one at a time, in order.
  UserRecord* user = state.FindUser(groupId);
  if (user == nullptr) return Fail(Error::Plain("seed: no such group"));
  o.Position = static_cast<std::int64_t>(user->Chain.size());
  o.PreviousHash = user->LastHash();
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block, sigchain::CreateSigchainTransaction(o));
  user->Chain.push_back(ChainEntry{.Block = json(block), .Hash = block.Signature.Hash, .Position = o.Position,
                                   .Created = NowText()});
  return Ok();
}

// A generation: its symmetric key as a new session wrapped for every active
// device of every member, the two private keys sealed with it.
Status addGeneration(ServerState& state, GroupRecord& g, const asymkey::PrivateKey& encryption,
                     const asymkey::PrivateKey& signing) {
  // Each generation has its own fresh symmetric key. The message is owned by the first member, or
  // by the group itself when there are no members.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Generate());
  MessageRecord message{.Id = NewUUID(), .OwnerId = g.Members.empty() ? g.Id : g.Members.front().first,
                        .Created = NowText()};
  const SecureBytes plain = key.Encode();
  for (const auto& [member, admin] : g.Members) {
    for (const DeviceRecord* d : state.DevicesOf(member)) {
      // Devices that are not active, or that have no encryption key, get no token. A member with
      // no such device still gets rights on the message but cannot unwrap the key.
      if (d->State != kDeviceActive || d->EncryptionKey.empty()) continue;
      MORVA_ASSIGN_OR_RETURN(asymkey::PublicKey pub, asymkey::PublicKeyFromB64(d->EncryptionKey));
      MORVA_ASSIGN_OR_RETURN(Bytes wrapped, pub.Encrypt(plain));
      message.Tokens.push_back(
          TokenRecord{.DeviceId = d->Id, .KeyHash = d->EncryptionKeyHash, .Token = utils::Base64Encode(wrapped)});
    }
    message.UserRights[member] = Rights{.Read = true, .Forward = true, .Revoke = true};
  }
  // The two private keys are stored only in sealed form, encrypted with the generation's symmetric
  // key.
  MORVA_ASSIGN_OR_RETURN(Bytes sealedEncryption, key.Encrypt(encryption.Encode()));
  MORVA_ASSIGN_OR_RETURN(Bytes sealedSigning, key.Encrypt(signing.Encode()));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  g.Generations.push_back(GroupGenerationRecord{
      .MessageId = message.Id,
      .GeneratedById = message.OwnerId,
      .EncryptedEncryptionKey = utils::Base64Encode(sealedEncryption),
      .EncryptedSigningKey = utils::Base64Encode(sealedSigning),
      .KeyExpirationDate = now + 3600 * 24 * 365 + static_cast<std::int64_t>(g.Generations.size()),
      .Created = NowText()});
  // The key message is stored under its new id, so its tokens can be fetched like any other
  // message.
  state.Messages[message.Id] = std::move(message);
  return Ok();
}

}  // namespace

void AddGroupKeyRoutes(ApiServer& server) {
  // Both routes need a session and capture the group id in their pattern.
  server.Route("GET", "/api/group/([^/]+)/groupdevices/", Access::Session, listGenerations);
  server.Route("GET", "/api/group/([^/]+)/members/", Access::Session, listMembers);
}

Result<SeededGroup> SeedGroup(ApiServer& server, const std::vector<std::string>& members,
                              const asymkey::PrivateKey& encryption, const asymkey::PrivateKey& signing) {
  SeededGroup out{.GroupId = NewUUID(), .DeviceId = NewUUID(), .EncryptionKey = encryption, .SigningKey = signing};
  // All records are written inside one WithState callback, whose Result is what SeedGroup returns.
  return server.WithState([&](ServerState& state) -> Result<SeededGroup> {
    // A group is a UserRecord flagged IsGroup, with a single device that carries the group's
    // public keys and their hashes.
    state.Users[out.GroupId] =
        UserRecord{.Id = out.GroupId, .DisplayName = "seeded group", .TeamId = state.DefaultTeamId, .IsGroup = true,
                   .DeviceIds = {out.DeviceId}, .Created = NowText()};
    DeviceRecord d{.Id = out.DeviceId,
                   .UserId = out.GroupId,
                   .Name = "group device",
                   .EncryptionKey = encryption.Public().ToB64(),
                   .SigningKey = signing.Public().ToB64(),
                   .State = kDeviceActive,
                   .Provisioned = true,
                   .Created = NowText(),
                   .Updated = NowText()};
    d.EncryptionKeyHash = PublicKeyHash(d.EncryptionKey);
    d.SigningKeyHash = PublicKeyHash(d.SigningKey);
    state.Devices[d.Id] = std::move(d);

    // The creation block must come first, so that it lands at position 0 and the members block at
    // position 1. Both are signed by the group device's own signing key.
    MORVA_TRY(appendGroupBlock(state, out.GroupId,
                               {.Type = std::string(sigchain::TypeCreation), .EncryptionKey = encryption.Public(),
                                .SigningKey = signing.Public(), .DeviceId = out.DeviceId,
                                .SignerDeviceId = out.DeviceId, .SigningPrivateKey = signing}));
    MORVA_TRY(appendGroupBlock(state, out.GroupId,
                               {.Type = std::string(sigchain::TypeMembers), .Members = members,
                                .SignerDeviceId = out.DeviceId, .SigningPrivateKey = signing}));
    // Members start without admin rights. The first generation is built before the group is
    // inserted into Groups, and it wraps its key only for the devices that are active at this
    // moment.
    GroupRecord g{.Id = out.GroupId, .DeviceId = out.DeviceId};
    for (const auto& m : members) g.Members.emplace_back(m, false);
    MORVA_TRY(addGeneration(state, g, encryption, signing));
    state.Groups[out.GroupId] = std::move(g);
    return out;
  });
}

Status SeedGroupGeneration(ApiServer& server, SeededGroup& group, const asymkey::PrivateKey& encryption,
                           const asymkey::PrivateKey& signing, bool inChain) {
  return server.WithState([&](ServerState& state) -> Status {
    auto it = state.Groups.find(group.GroupId);
    if (it == state.Groups.end()) return Fail(Error::Plain("seed: no such group"));
    // The renewal block is signed with the group's current signing key. The device keys and the
    // SeededGroup are switched to the new pair only after that block exists. Without inChain, the
    // chain and the device keys stay unchanged, and only a new generation is added.
    if (inChain) {
      MORVA_TRY(appendGroupBlock(state, group.GroupId,
                                 {.Type = std::string(sigchain::TypeRenewal), .EncryptionKey = encryption.Public(),
                                  .SigningKey = signing.Public(), .DeviceId = group.DeviceId,
                                  .SignerDeviceId = group.DeviceId, .SigningPrivateKey = group.SigningKey}));
      DeviceRecord& d = state.Devices.at(group.DeviceId);
      d.EncryptionKey = encryption.Public().ToB64();
      d.SigningKey = signing.Public().ToB64();
      d.EncryptionKeyHash = PublicKeyHash(d.EncryptionKey);
      d.SigningKeyHash = PublicKeyHash(d.SigningKey);
      group.EncryptionKey = encryption;
      group.SigningKey = signing;
    }
    // In both cases the new generation seals the given pair of keys and is appended after the
    // existing ones.
    return addGeneration(state, it->second, encryption, signing);
  });
}

}  // namespace morva::fake_server
