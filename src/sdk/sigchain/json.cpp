// JSON forms of the chain records: written in the declared member order, read
// in any order. Absent and null members read as empty values (an absent or
// null device / members list as absent); a value of the wrong JSON type fails.
#include <nlohmann/json.hpp>

#include <limits>

#include "sdk/sigchain/sigchain.hpp"
#include "utils/json.hpp"

namespace morva::sigchain {
namespace {

// ---------------------------------------------------------------- writing

template <class J>
J deviceToJSON(const SigchainDevice& d) {
  // Members are assigned in the order id, encryption_pubkey_hash, signing_pubkey_hash; with
  // ordered_json that is the written order, while plain nlohmann::json sorts them by name.
  J j = J::object();
  j["id"] = d.Id;
  j["encryption_pubkey_hash"] = d.EncryptionPublicKeyHash;
  j["signing_pubkey_hash"] = d.SigningPublicKeyHash;
  return j;
}

template <class J>
J transactionToJSON(const Transaction& t) {
  // An operation's device and members are written only when present, so an absent optional writes
  // no member and reads back as absent.
  J signer = J::object();
  signer["user"] = t.Signer.User;
  signer["device_id"] = t.Signer.DeviceId;
  J op = J::object();
  op["type"] = t.Operation.Type;
  if (t.Operation.Device) op["device"] = deviceToJSON<J>(*t.Operation.Device);
  // An empty but present list is written as [], which reads back as a present empty list, kept
  // apart from an absent one.
  if (t.Operation.Members) {
    J members = J::array();
    for (const auto& m : *t.Operation.Members) members.push_back(m);
    op["members"] = std::move(members);
  }
  J j = J::object();
  j["signer"] = std::move(signer);
  j["position"] = t.Position;
  j["previous_hash"] = t.PreviousHash;
  j["created_at"] = t.CreatedAt;
  j["expire_at"] = t.ExpireAt;
  j["operation"] = std::move(op);
  return j;
}

template <class J>
J blockToJSON(const Block& b) {
  // pubkeys is always written, even when empty; on reading, an empty array and an absent member
  // both give an empty list.
  J keys = J::array();
  for (const auto& k : b.Extras.PublicKeys) keys.push_back(k);
  J extras = J::object();
  extras["pubkeys"] = std::move(keys);
  J sig = J::object();
  sig["protocol"] = b.Signature.Protocol;
  sig["hash"] = b.Signature.Hash;
  sig["signature"] = b.Signature.SignatureString;
  J j = J::object();
  j["transaction"] = transactionToJSON<J>(b.Transaction);
  j["extras"] = std::move(extras);
  j["signature"] = std::move(sig);
  return j;
}

template <class J>
J blocksToJSON(std::span<const Block> blocks) {
  // An empty span gives [], not null; both read back as no blocks.
  J j = J::array();
  for (const auto& b : blocks) j.push_back(blockToJSON<J>(b));
  return j;
}

// ---------------------------------------------------------------- reading

std::unexpected<Error> decodeError(std::string_view path, std::string_view what) {
  // Messages name the member by its dotted path, for example "sigchain JSON:
  // block.transaction.position: integer out of range".
  return Fail(Error::Plain("sigchain JSON: " + std::string(path) + ": " + std::string(what)));
}

// Reads the member `key` of `obj` (exact name) with `read(value, path of
// the member)`; an absent or null member, or a container that is not an
// object, is left alone.
template <class J, class Read>
Status readMember(const J& obj, const char* key, std::string_view path, Read&& read) {
  // The callback runs only for a present, non-null member; it gets the member's path, for example
  // "block.signature" plus ".hash".
  return utils::ReadMember(obj, key, utils::MemberMatch::Exact, utils::NullMember::Skip,
                           [&](const J& v, std::string_view) -> Status {
                             return read(v, std::string(path) + "." + key);
                           });
}

// `v` must be an object or null; null reads as an empty object.
template <class J>
Status expectObject(const J& v, std::string_view path) {
  // Null passes, and the callers then read no members from it, so every field keeps its default.
  if (!v.is_object() && !v.is_null()) return decodeError(path, "expected an object");
  return Ok();
}

template <class J>
Status readString(const J& obj, const char* key, std::string& out, std::string_view path) {
  // On failure `out` is left unchanged; only a text value is accepted.
  return readMember(obj, key, path, [&](const J& v, const std::string& at) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return decodeError(at, "expected a string");
    out = **text;
    return Ok();
  });
}

template <class J>
Status readInt(const J& obj, const char* key, std::int64_t& out, std::string_view path) {
  return readMember(obj, key, path, [&](const J& v, const std::string& at) -> Status {
    auto i = utils::JsonInt64(v);
    // A range fault gets its own message so that an oversized number is told apart from a value of
    // another type.
    if (!i) return decodeError(at, i.error() == utils::JsonFault::OutOfRange ? "integer out of range" : "expected an integer");
    out = *i;
    return Ok();
  });
}

// Reads a list of texts; `present` is false when the member is absent or null.
template <class J>
Status readStrings(const J& obj, const char* key, std::vector<std::string>& out, bool& present,
                   std::string_view path) {
  // Both outputs are reset first: an absent or null member leaves an empty list with `present`
  // false. A non-text element fails after the earlier elements were pushed, with `present` still
  // false.
  present = false;
  out.clear();
  return readMember(obj, key, path, [&](const J& v, const std::string& at) -> Status {
    if (!v.is_array()) return decodeError(at, "expected an array");
    out.reserve(v.size());
    for (const auto& e : v) {
      auto text = utils::JsonText(e);
      if (!text) return decodeError(at, "expected an array of strings");
      out.push_back(**text);
    }
    present = true;
    return Ok();
  });
}

// Returns the member object `key` of `obj` (or nullptr when absent or null)
// after checking that it is an object.
template <class J>
Result<const J*> readObject(const J& obj, const char* key, std::string_view path) {
  // `found` stays nullptr for an absent or null member; any other non-object, such as an array,
  // fails here, unlike expectObject, which lets null through.
  const J* found = nullptr;
  MORVA_TRY(readMember(obj, key, path, [&](const J& v, const std::string& at) -> Status {
    if (!v.is_object()) return decodeError(at, "expected an object");
    found = &v;
    return Ok();
  }));
  return found;
}

template <class J>
Result<Transaction> transactionFromJSON(const J& j, std::string_view path) {
  // Members are read in this fixed order, not the order in the text, so with several faults the
  // first one met here is reported: signer before position, for example.
  MORVA_TRY(expectObject(j, path));
  Transaction t;
  const std::string p(path);
  MORVA_ASSIGN_OR_RETURN(const J* signer, readObject(j, "signer", p));
  if (signer != nullptr) {
    MORVA_TRY(readString(*signer, "user", t.Signer.User, p + ".signer"));
    MORVA_TRY(readString(*signer, "device_id", t.Signer.DeviceId, p + ".signer"));
  }
  // An absent or null member leaves the value Transaction gives it by default.
  MORVA_TRY(readInt(j, "position", t.Position, p));
  MORVA_TRY(readString(j, "previous_hash", t.PreviousHash, p));
  MORVA_TRY(readInt(j, "created_at", t.CreatedAt, p));
  MORVA_TRY(readInt(j, "expire_at", t.ExpireAt, p));
  MORVA_ASSIGN_OR_RETURN(const J* op, readObject(j, "operation", p));
  if (op != nullptr) {
    const std::string po = p + ".operation";
    MORVA_TRY(readString(*op, "type", t.Operation.Type, po));
    // An empty object {} still sets a device, with three empty texts.
    MORVA_ASSIGN_OR_RETURN(const J* device, readObject(*op, "device", po));
    if (device != nullptr) {
      SigchainDevice d;
      const std::string pd = po + ".device";
      MORVA_TRY(readString(*device, "id", d.Id, pd));
      MORVA_TRY(readString(*device, "encryption_pubkey_hash", d.EncryptionPublicKeyHash, pd));
      MORVA_TRY(readString(*device, "signing_pubkey_hash", d.SigningPublicKeyHash, pd));
      t.Operation.Device = std::move(d);
    }
    std::vector<std::string> members;
    bool present = false;
    MORVA_TRY(readStrings(*op, "members", members, present, po));
    // The members list is set only when present, so "members": [] gives a present empty list and a
    // null or absent one none.
    if (present) t.Operation.Members = std::move(members);
  }
  return t;
}

template <class J>
Result<Block> blockFromJSON(const J& j, std::string_view path) {
  MORVA_TRY(expectObject(j, path));
  Block b;
  const std::string p(path);
  // The value goes to transactionFromJSON as it is, null included: null reads as an empty
  // transaction and any other non-object fails there with the path "block.transaction".
  if (auto m = utils::FindMember(j, "transaction", utils::MemberMatch::Exact); m.Value != nullptr) {
    MORVA_ASSIGN_OR_RETURN(b.Transaction, transactionFromJSON(*m.Value, p + ".transaction"));
  }
  MORVA_ASSIGN_OR_RETURN(const J* extras, readObject(j, "extras", p));
  if (extras != nullptr) {
    bool present = false;
    // `present` is dropped: for the block's keys, absent and empty mean the same.
    MORVA_TRY(readStrings(*extras, "pubkeys", b.Extras.PublicKeys, present, p + ".extras"));
  }
  MORVA_ASSIGN_OR_RETURN(const J* sig, readObject(j, "signature", p));
  if (sig != nullptr) {
    MORVA_TRY(readString(*sig, "protocol", b.Signature.Protocol, p + ".signature"));
    MORVA_TRY(readString(*sig, "hash", b.Signature.Hash, p + ".signature"));
    MORVA_TRY(readString(*sig, "signature", b.Signature.SignatureString, p + ".signature"));
  }
  return b;
}

template <class J>
Result<std::vector<Block>> blocksFromJSON(const J& j, std::string_view path) {
  std::vector<Block> out;
  // Null gives no blocks. The first block that fails ends the whole read, with no partial list
  // returned.
  if (j.is_null()) return out;
  if (!j.is_array()) return decodeError(path, "expected an array");
  out.reserve(j.size());
  std::size_t i = 0;
  for (const auto& e : j) {
    // Element paths carry the index, for example "blocks[2].transaction.signer.user".
    MORVA_ASSIGN_OR_RETURN(Block b, blockFromJSON(e, std::string(path) + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(b));
    ++i;
  }
  return out;
}

template <class J>
Result<Sigchain> sigchainFromJSON(const J& j) {
  MORVA_TRY(expectObject(j, "sigchain"));
  Sigchain chain;
  // The chain's member is named "Blocks", capitalised and matched exactly; null there also reads
  // as no blocks.
  if (auto m = utils::FindMember(j, "Blocks", utils::MemberMatch::Exact); m.Value != nullptr) {
    MORVA_ASSIGN_OR_RETURN(chain.Blocks, blocksFromJSON(*m.Value, "Blocks"));
  }
  return chain;
}

template <class J>
Result<std::string> dumpJSON(const J& j) {
  // dump throws on a text that is not valid UTF-8 under the library's default handling; the
  // exception becomes an error result instead of escaping.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("sigchain JSON: ") + e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------- public

nlohmann::ordered_json ToJSON(const Block& block) { return blockToJSON<nlohmann::ordered_json>(block); }
// The ToJSON overloads return ordered_json, so their members keep the order the writers assign.
nlohmann::ordered_json ToJSON(const Transaction& t) { return transactionToJSON<nlohmann::ordered_json>(t); }
nlohmann::ordered_json ToJSON(std::span<const Block> blocks) { return blocksToJSON<nlohmann::ordered_json>(blocks); }
nlohmann::ordered_json ToJSON(const Sigchain& chain) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Blocks"] = blocksToJSON<nlohmann::ordered_json>(chain.Blocks);
  return j;
}

// The to_json overloads let a Block or Sigchain be assigned to either JSON type; the
// nlohmann::json forms come out with members sorted by name.
void to_json(nlohmann::json& j, const Block& block) { j = blockToJSON<nlohmann::json>(block); }
void to_json(nlohmann::ordered_json& j, const Block& block) { j = blockToJSON<nlohmann::ordered_json>(block); }
// Same shape as ToJSON(chain), {"Blocks": [...]}, built in the unordered type.
void to_json(nlohmann::json& j, const Sigchain& chain) {
  j = nlohmann::json::object();
  j["Blocks"] = blocksToJSON<nlohmann::json>(chain.Blocks);
}
void to_json(nlohmann::ordered_json& j, const Sigchain& chain) { j = ToJSON(chain); }

// Each entry point names the root of its error paths: "block", "transaction", "blocks" or
// "sigchain".
Result<Block> BlockFromJSON(const nlohmann::json& j) { return blockFromJSON(j, "block"); }
Result<Block> BlockFromJSON(const nlohmann::ordered_json& j) { return blockFromJSON(j, "block"); }
Result<Transaction> TransactionFromJSON(const nlohmann::json& j) { return transactionFromJSON(j, "transaction"); }
Result<Transaction> TransactionFromJSON(const nlohmann::ordered_json& j) {
  return transactionFromJSON(j, "transaction");
}
Result<std::vector<Block>> BlocksFromJSON(const nlohmann::json& j) { return blocksFromJSON(j, "blocks"); }
Result<std::vector<Block>> BlocksFromJSON(const nlohmann::ordered_json& j) { return blocksFromJSON(j, "blocks"); }
Result<Sigchain> SigchainFromJSON(const nlohmann::json& j) { return sigchainFromJSON(j); }
Result<Sigchain> SigchainFromJSON(const nlohmann::ordered_json& j) { return sigchainFromJSON(j); }

// Encoding goes through ordered_json, so the text follows the declared member order rather than a
// sorted one.
Result<std::string> EncodeBlock(const Block& block) { return dumpJSON(ToJSON(block)); }
Result<std::string> EncodeBlocks(std::span<const Block> blocks) { return dumpJSON(ToJSON(blocks)); }

namespace {
Result<nlohmann::json> parseJSON(std::string_view text) {
  // A parse failure keeps the parser's message behind the common prefix.
  auto j = utils::ParseJson(text);
  if (!j) return Fail(Error::Plain("sigchain JSON: " + j.error().What));
  return std::move(*j);
}
}  // namespace

// Parsed into plain nlohmann::json: the readers look members up by name, so their order in the
// text does not matter.
Result<Block> DecodeBlock(std::string_view json) {
  MORVA_ASSIGN_OR_RETURN(nlohmann::json j, parseJSON(json));
  return BlockFromJSON(j);
}

// Builds the whole tree before reading it; this is the reader whose result stands when the event
// reader gives up.
Result<std::vector<Block>> DecodeBlocks(std::string_view json) {
  MORVA_ASSIGN_OR_RETURN(nlohmann::json j, parseJSON(json));
  return BlocksFromJSON(j);
}

}  // namespace morva::sigchain
