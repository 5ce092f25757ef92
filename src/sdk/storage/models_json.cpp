#include "sdk/storage/models_json.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <exception>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace morva::sdk {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::unexpected<Error> DecodeError(std::string_view what, std::string_view expected, const json& got) {
  return Fail(Error::Plain(fmt::format("json: cannot decode {}: expected {}, got {}", what, expected,
                                       got.type_name())));
}

// Reads the member `key` (exact match first, then any letter case) with
// `read(value)`; an absent or null member is left alone.
template <class Read>
Status ReadStored(const json& obj, std::string_view key, Read&& read) {
  return utils::ReadMember(obj, key, utils::MemberMatch::ExactThenFold, utils::NullMember::Skip,
                           [&](const json& v, std::string_view) -> Status { return read(v); });
}

Status ReadText(const json& obj, std::string_view key, std::string& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "a string", v);
    out = **text;
    return Ok();
  });
}

Status ReadSecureText(const json& obj, std::string_view key, SecureString& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "a string", v);
    out.assign((*text)->data(), (*text)->size());
    return Ok();
  });
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto b = utils::JsonBool(v);
    if (!b) return DecodeError(key, "a boolean", v);
    out = *b;
    return Ok();
  });
}

Status ReadInt(const json& obj, std::string_view key, int& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto i = utils::JsonInt32(v);
    if (!i) return DecodeError(key, i.error() == utils::JsonFault::OutOfRange ? "an integer in range" : "an integer", v);
    out = *i;
    return Ok();
  });
}

// A key from its base64 text form; null and the empty text are the empty key.
template <class Key>
Result<Key> KeyFromJSON(const json& v, std::string_view what) {
  if (v.is_null()) return Key{};
  auto text = utils::JsonText(v);
  if (!text) return DecodeError(what, "a key in base64 text form", v);
  if ((*text)->empty()) return Key{};
  if constexpr (std::is_same_v<Key, asymkey::PrivateKey>) {
    return asymkey::PrivateKey::FromB64(**text);
  } else {
    return asymkey::PublicKey::FromB64(**text);
  }
}

template <class Key>
Status ReadKey(const json& obj, std::string_view key, Key& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    MORVA_ASSIGN_OR_RETURN(out, KeyFromJSON<Key>(v, key));
    return Ok();
  });
}

Status ReadTime(const json& obj, std::string_view key, std::optional<Time>& out) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    auto text = utils::JsonText(v);
    if (!text) return DecodeError(key, "an RFC 3339 time text", v);
    MORVA_ASSIGN_OR_RETURN(out, Time::Parse(**text));
    return Ok();
  });
}

template <class T, class Fn>
Status ReadList(const json& obj, std::string_view key, std::vector<T>& out, Fn parse) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    if (!v.is_array()) return DecodeError(key, "an array", v);
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      MORVA_ASSIGN_OR_RETURN(T t, parse(item));
      out.push_back(std::move(t));
    }
    return Ok();
  });
}

template <class T, class Fn>
Status ReadObject(const json& obj, std::string_view key, T& out, Fn parse) {
  return ReadStored(obj, key, [&](const json& v) -> Status {
    MORVA_ASSIGN_OR_RETURN(out, parse(v));
    return Ok();
  });
}

Status RequireObject(const json& j, std::string_view what) {
  if (!j.is_object()) return DecodeError(what, "an object", j);
  return Ok();
}

template <class Key>
ojson KeyJSON(const Key& key) {
  if (key.IsEmpty()) return nullptr;
  return key.ToB64();
}

template <class Key>
ojson KeyListJSON(const std::vector<Key>& keys) {
  ojson a = ojson::array();
  for (const auto& k : keys) a.push_back(KeyJSON(k));
  return a;
}

Result<ojson> TimeJSON(const Time& t) {
  if (!t.InTextRange()) {
    return Fail(Error::Plain("json: cannot encode time: year outside of range [0,9999]"));
  }
  return ojson(t.Format());
}

template <class T>
Result<ojson> ListJSON(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& item : items) {
    MORVA_ASSIGN_OR_RETURN(ojson v, ToJSON(item));
    a.push_back(std::move(v));
  }
  return a;
}

template <class Tree>
void WipeTree(Tree& root) {
  std::vector<Tree*> stack{&root};
  while (!stack.empty()) {
    Tree* j = stack.back();
    stack.pop_back();
    if (j->is_string()) {
      auto& s = j->template get_ref<std::string&>();
      OPENSSL_cleanse(s.data(), s.size());
    } else if (j->is_structured()) {
      for (auto& child : *j) stack.push_back(&child);
    }
  }
}

// Writes JSON values one after the other, compact, into one wiped buffer
// (invalid UTF-8 in texts as U+FFFD), with punctuation put in between; each
// value is wiped once written, also when writing fails.
class TextWriter {
 public:
  TextWriter()
      : serializer_(nlohmann::detail::output_adapter<char, SecureString>(out_), ' ',
                    nlohmann::json::error_handler_t::replace) {}
  void put(char c) { out_.push_back(c); }
  void put(ojson& value) {
    struct Wipe {
      ojson& v;
      ~Wipe() { WipeTree(v); }
    } wipe{value};
    serializer_.dump(value, false, false, 0);
  }
  SecureString take() { return std::move(out_); }

 private:
  SecureString out_;  // before serializer_, which writes into it
  nlohmann::detail::serializer<ojson> serializer_;
};

std::unexpected<Error> EncodeError(const std::exception& e) {
  return Fail(Error::Plain(fmt::format("json: cannot encode store: {}", e.what())));
}

Result<SecureString> Dump(ojson& tree) {
  try {
    TextWriter w;
    w.put(tree);
    return w.take();
  } catch (const std::exception& e) {
    WipeTree(tree);
    return EncodeError(e);
  }
}

Result<json> ParseTree(ByteView text) {
  auto tree = utils::ParseJson(AsText(text));
  if (!tree) return Fail(Error::Plain(fmt::format("json: cannot decode store: {}", tree.error().What)));
  return std::move(*tree);
}

template <class Map, class Fn>
Status DecodeMap(ByteView text, Map& out, Fn parse) {
  MORVA_ASSIGN_OR_RETURN(json tree, ParseTree(text));
  Status st = [&]() -> Status {
    if (tree.is_null()) return Ok();
    MORVA_TRY(RequireObject(tree, "store"));
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      MORVA_ASSIGN_OR_RETURN(auto value, parse(it.value()));
      // Members come in key order: each goes in at the end of the map.
      out.insert_or_assign(out.end(), it.key(), std::move(value));
    }
    return Ok();
  }();
  WipeTree(tree);
  return st;
}

// A map store is one JSON object from key to record, in key order. It is
// written entry by entry (the same text as the whole object dumped at once),
// so a write costs time in proportion to the store, with no object to build
// and search on every insert.
template <class Map>
Result<SecureString> EncodeMap(const Map& m) {
  try {
    TextWriter w;
    w.put('{');
    bool first = true;
    for (const auto& [key, value] : m) {
      MORVA_ASSIGN_OR_RETURN(ojson record, ToJSON(value));
      if (!first) w.put(',');
      first = false;
      ojson name(key);
      w.put(name);
      w.put(':');
      w.put(record);
    }
    w.put('}');
    return w.take();
  } catch (const std::exception& e) {
    return EncodeError(e);
  }
}

}  // namespace

// ------------------------------------------------------------------ writers

Result<ojson> ToJSON(const device& d) {
  ojson j = ojson::object();
  j["id"] = d.Id;
  j["signingKey"] = KeyJSON(d.SigningKey);
  j["encryptionKey"] = KeyJSON(d.EncryptionKey);
  return j;
}

Result<ojson> ToJSON(const contact& c) {
  ojson j = ojson::object();
  j["id"] = c.Id;
  j["isGroup"] = c.IsGroup;
  try {
    j["sigchain"] = sigchain::ToJSON(c.Sigchain);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(fmt::format("json: cannot encode sigchain: {}", e.what())));
  }
  MORVA_ASSIGN_OR_RETURN(j["devices"], ListJSON(c.Devices));
  return j;
}

Result<ojson> ToJSON(const currentDevice& d) {
  ojson j = ojson::object();
  j["userId"] = d.UserId;
  j["deviceId"] = d.DeviceId;
  j["signingPrivateKey"] = KeyJSON(d.SigningPrivateKey);
  j["encryptionPrivateKey"] = KeyJSON(d.EncryptionPrivateKey);
  j["oldSigningPrivateKeys"] = KeyListJSON(d.OldSigningPrivateKeys);
  j["oldEncryptionPrivateKeys"] = KeyListJSON(d.OldEncryptionPrivateKeys);
  if (!d.PendingSigningPrivateKey.IsEmpty() || !d.PendingEncryptionPrivateKey.IsEmpty()) {
    j["pendingSigningPrivateKey"] = KeyJSON(d.PendingSigningPrivateKey);
    j["pendingEncryptionPrivateKey"] = KeyJSON(d.PendingEncryptionPrivateKey);
  }
  if (d.DeviceExpires) {
    auto t = TimeJSON(*d.DeviceExpires);
    if (!t) {
      WipeTree(j);
      return Forward(t.error());
    }
    j["deviceExpires"] = std::move(*t);
  } else {
    j["deviceExpires"] = nullptr;
  }
  return j;
}

Result<ojson> ToJSON(const groupKey& k) {
  ojson j = ojson::object();
  j["messageId"] = k.MessageId;
  j["signingPrivateKey"] = KeyJSON(k.SigningPrivateKey);
  j["encryptionPrivateKey"] = KeyJSON(k.EncryptionPrivateKey);
  return j;
}

Result<ojson> ToJSON(const groupMember& m) {
  ojson j = ojson::object();
  j["id"] = m.Id;
  j["isAdmin"] = m.IsAdmin;
  return j;
}

Result<ojson> ToJSON(const group& g) {
  ojson j = ojson::object();
  j["id"] = g.Id;
  j["deviceId"] = g.DeviceId;
  MORVA_ASSIGN_OR_RETURN(j["deviceExpires"], TimeJSON(g.DeviceExpires));
  Status st = [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(j["currentKey"], ToJSON(g.CurrentKey));
    MORVA_ASSIGN_OR_RETURN(j["oldKeys"], ListJSON(g.OldKeys));
    MORVA_ASSIGN_OR_RETURN(j["members"], ListJSON(g.Members));
    return Ok();
  }();
  if (!st) {
    WipeTree(j);
    return Forward(st.error());
  }
  return j;
}

Result<ojson> ToJSON(const common_models::Connector& c) {
  ojson j = ojson::object();
  j["morva_id"] = c.MorvaId;
  j["type"] = c.Type;
  j["value"] = c.Value;
  j["id"] = c.Id;
  j["state"] = c.State;
  return j;
}

Result<ojson> ToJSON(const EncryptionSessionRetrievalDetails& d) {
  ojson j = ojson::object();
  j["flow"] = d.Flow;
  j["groupId"] = d.GroupId;
  j["proxySessionId"] = d.ProxySessionId;
  j["symEncKeyId"] = d.SymEncKeyId;
  return j;
}

Result<ojson> ToJSON(const encryptionSessionCacheEntry& e) {
  MORVA_ASSIGN_OR_RETURN(ojson date, TimeJSON(e.SerializationDate));
  MORVA_ASSIGN_OR_RETURN(ojson details, ToJSON(e.RetrievalDetails));
  ojson j = ojson::object();
  j["b64SerializedSymKey"] = std::string(e.B64SerializedSymKey.data(), e.B64SerializedSymKey.size());
  j["serializationDate"] = std::move(date);
  j["retrievalDetails"] = std::move(details);
  return j;
}

// ------------------------------------------------------------------ readers

Result<device> DeviceFromJSON(const json& j) {
  device d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "device"));
  MORVA_TRY(ReadText(j, "id", d.Id));
  MORVA_TRY(ReadKey(j, "signingKey", d.SigningKey));
  MORVA_TRY(ReadKey(j, "encryptionKey", d.EncryptionKey));
  return d;
}

Result<contact> ContactFromJSON(const json& j) {
  contact c;
  if (j.is_null()) return c;
  MORVA_TRY(RequireObject(j, "contact"));
  MORVA_TRY(ReadText(j, "id", c.Id));
  MORVA_TRY(ReadBool(j, "isGroup", c.IsGroup));
  auto chainFromJSON = [](const json& chain) -> Result<sigchain::Sigchain> {
    MORVA_TRY(RequireObject(chain, "sigchain"));
    return sigchain::SigchainFromJSON(chain);
  };
  MORVA_TRY(ReadObject(j, "sigchain", c.Sigchain, chainFromJSON));
  MORVA_TRY(ReadList(j, "devices", c.Devices, DeviceFromJSON));
  return c;
}

Result<currentDevice> CurrentDeviceFromJSON(const json& j) {
  currentDevice d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "current device"));
  MORVA_TRY(ReadText(j, "userId", d.UserId));
  MORVA_TRY(ReadText(j, "deviceId", d.DeviceId));
  MORVA_TRY(ReadKey(j, "signingPrivateKey", d.SigningPrivateKey));
  MORVA_TRY(ReadKey(j, "encryptionPrivateKey", d.EncryptionPrivateKey));
  auto privateKey = [](const json& v) { return KeyFromJSON<asymkey::PrivateKey>(v, "private key"); };
  MORVA_TRY(ReadList(j, "oldSigningPrivateKeys", d.OldSigningPrivateKeys, privateKey));
  MORVA_TRY(ReadList(j, "oldEncryptionPrivateKeys", d.OldEncryptionPrivateKeys, privateKey));
  MORVA_TRY(ReadTime(j, "deviceExpires", d.DeviceExpires));
  MORVA_TRY(ReadKey(j, "pendingSigningPrivateKey", d.PendingSigningPrivateKey));
  MORVA_TRY(ReadKey(j, "pendingEncryptionPrivateKey", d.PendingEncryptionPrivateKey));
  return d;
}

Result<groupKey> GroupKeyFromJSON(const json& j) {
  groupKey k;
  if (j.is_null()) return k;
  MORVA_TRY(RequireObject(j, "group key"));
  MORVA_TRY(ReadText(j, "messageId", k.MessageId));
  MORVA_TRY(ReadKey(j, "signingPrivateKey", k.SigningPrivateKey));
  MORVA_TRY(ReadKey(j, "encryptionPrivateKey", k.EncryptionPrivateKey));
  return k;
}

Result<groupMember> GroupMemberFromJSON(const json& j) {
  groupMember m;
  if (j.is_null()) return m;
  MORVA_TRY(RequireObject(j, "group member"));
  MORVA_TRY(ReadText(j, "id", m.Id));
  MORVA_TRY(ReadBool(j, "isAdmin", m.IsAdmin));
  return m;
}

Result<group> GroupFromJSON(const json& j) {
  group g;
  if (j.is_null()) return g;
  MORVA_TRY(RequireObject(j, "group"));
  MORVA_TRY(ReadText(j, "id", g.Id));
  MORVA_TRY(ReadText(j, "deviceId", g.DeviceId));
  std::optional<Time> expires;
  MORVA_TRY(ReadTime(j, "deviceExpires", expires));
  if (expires) g.DeviceExpires = *expires;
  MORVA_TRY(ReadObject(j, "currentKey", g.CurrentKey, GroupKeyFromJSON));
  MORVA_TRY(ReadList(j, "oldKeys", g.OldKeys, GroupKeyFromJSON));
  MORVA_TRY(ReadList(j, "members", g.Members, GroupMemberFromJSON));
  return g;
}

Result<common_models::Connector> ConnectorFromJSON(const json& j) {
  common_models::Connector c;
  if (j.is_null()) return c;
  MORVA_TRY(RequireObject(j, "connector"));
  MORVA_TRY(ReadText(j, "morva_id", c.MorvaId));
  MORVA_TRY(ReadText(j, "type", c.Type));
  MORVA_TRY(ReadText(j, "value", c.Value));
  MORVA_TRY(ReadText(j, "id", c.Id));
  MORVA_TRY(ReadText(j, "state", c.State));
  return c;
}

Result<EncryptionSessionRetrievalDetails> RetrievalDetailsFromJSON(const json& j) {
  EncryptionSessionRetrievalDetails d;
  if (j.is_null()) return d;
  MORVA_TRY(RequireObject(j, "retrieval details"));
  MORVA_TRY(ReadInt(j, "flow", d.Flow));
  MORVA_TRY(ReadText(j, "groupId", d.GroupId));
  MORVA_TRY(ReadText(j, "proxySessionId", d.ProxySessionId));
  MORVA_TRY(ReadText(j, "symEncKeyId", d.SymEncKeyId));
  return d;
}

Result<encryptionSessionCacheEntry> CacheEntryFromJSON(const json& j) {
  encryptionSessionCacheEntry e;
  if (j.is_null()) return e;
  MORVA_TRY(RequireObject(j, "cache entry"));
  MORVA_TRY(ReadSecureText(j, "b64SerializedSymKey", e.B64SerializedSymKey));
  std::optional<Time> date;
  MORVA_TRY(ReadTime(j, "serializationDate", date));
  if (date) e.SerializationDate = *date;
  MORVA_TRY(ReadObject(j, "retrievalDetails", e.RetrievalDetails, RetrievalDetailsFromJSON));
  return e;
}

// ------------------------------------------------------------------ stores

Result<SecureString> EncodeStore(const currentDevice& d) {
  MORVA_ASSIGN_OR_RETURN(ojson tree, ToJSON(d));
  return Dump(tree);
}
Result<SecureString> EncodeStore(const contactsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const connectorsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const groupsMap& m) { return EncodeMap(m); }
Result<SecureString> EncodeStore(const encryptionSessionsMap& m) { return EncodeMap(m); }

Status DecodeStore(ByteView text, currentDevice& out) {
  MORVA_ASSIGN_OR_RETURN(json tree, ParseTree(text));
  Status st = [&]() -> Status {
    if (tree.is_null()) return Ok();
    MORVA_ASSIGN_OR_RETURN(out, CurrentDeviceFromJSON(tree));
    return Ok();
  }();
  WipeTree(tree);
  return st;
}
Status DecodeStore(ByteView text, contactsMap& out) { return DecodeMap(text, out, ContactFromJSON); }
Status DecodeStore(ByteView text, connectorsMap& out) { return DecodeMap(text, out, ConnectorFromJSON); }
Status DecodeStore(ByteView text, groupsMap& out) { return DecodeMap(text, out, GroupFromJSON); }
Status DecodeStore(ByteView text, encryptionSessionsMap& out) { return DecodeMap(text, out, CacheEntryFromJSON); }

void WipeJSON(json& j) { WipeTree(j); }
void WipeJSON(ojson& j) { WipeTree(j); }

}  // namespace morva::sdk
