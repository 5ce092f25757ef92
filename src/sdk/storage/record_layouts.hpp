// The members of each stored record, listed once, in the order the writer
// puts them: the JSON name, the field, and for a member written only in some
// states, when it is written. The one list drives the record's writer
// (declared order) and its reader (any order, exact name then any letter
// case, null or absent left empty) in models_json.cpp, and gives the contacts
// store's own reader (contacts_reader.cpp) the names of the members it reads.
// Internal to the storage folder.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "sdk/storage/models.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::layout {

template <class Rec, class T>
struct Member {
  std::string_view Key;
  T Rec::*Field;
  bool (*Written)(const Rec&) = nullptr;  // null: always written
};

template <class Rec, class T>
constexpr Member<Rec, T> M(std::string_view key, T Rec::*field, bool (*written)(const Rec&) = nullptr) {
  return {key, field, written};
}

// A list member holding the elements of a list field that `Takes`: one list
// in memory is written as several members (so that a reader that refuses
// some elements need not meet them), each only when it holds an element.
// Read, each member's elements are added to the list, in member order.
template <class Rec, class E>
struct ListPart {
  std::string_view Key;
  std::vector<E> Rec::*Field;
  bool (*Takes)(const E&);
};

template <class Rec, class E>
constexpr ListPart<Rec, E> Part(std::string_view key, std::vector<E> Rec::*field, bool (*takes)(const E&)) {
  return {key, field, takes};
}

// A record's name in errors and its members. A record that cannot stand
// without some members has a check it must pass once read, and is never null.
template <class Rec, class... Ms>
struct RecordLayout {
  std::string_view Name;
  std::tuple<Ms...> Members;
  Status (*Check)(const Rec&) = nullptr;
};

template <class Rec, class... Ms>
constexpr RecordLayout<Rec, Ms...> Fields(std::string_view name, Ms... members) {
  return {name, {members...}};
}
template <class Rec, class... Ms>
constexpr RecordLayout<Rec, Ms...> CheckedFields(std::string_view name, Status (*check)(const Rec&), Ms... members) {
  return {name, {members...}, check};
}

inline Status CheckSubIdentity(const pendingSubIdentity& p) {
  if (p.DeviceId.empty() || p.BackupKey.empty()) {
    return Fail(Error::Plain("json: cannot decode pending sub-identity: a device id and an identity are required"));
  }
  return Ok();
}

// An entry names its group (its id, its contact and two blocks), or is a
// creation whose first answer was lost: no id and no block, the caller's
// pair in its group's current key and its public halves in its contact's
// one device.
inline bool NamesGroup(const pendingGroup& p) { return !p.Group.Id.empty(); }
inline bool NamesNoGroup(const pendingGroup& p) { return p.Group.Id.empty(); }
inline Status CheckPendingGroup(const pendingGroup& p) {
  if (NamesGroup(p) && p.Group.Id == p.Contact.Id && p.Contact.Sigchain.Blocks.size() == 2) return Ok();
  if (NamesNoGroup(p) && p.Contact.Id.empty() && p.Contact.Sigchain.Blocks.empty() &&
      !p.Group.CurrentKey.SigningPrivateKey.IsEmpty() && !p.Group.CurrentKey.EncryptionPrivateKey.IsEmpty() &&
      p.Contact.Devices.size() == 1) {
    return Ok();
  }
  return Fail(Error::Plain(
      "json: cannot decode pending group: a group, its contact and its two blocks are required, or the keys of a "
      "creation whose answer was lost"));
}
inline bool HoldsGivenKeys(const pendingGroup& p) { return p.GivenKeys; }

// The pending keys are written only while a renewal's outcome is unknown,
// the pending lists only while they hold something: older data has none.
inline bool RenewalPending(const currentDevice& d) {
  return !d.PendingSigningPrivateKey.IsEmpty() || !d.PendingEncryptionPrivateKey.IsEmpty();
}
inline bool SubIdentitiesPending(const currentDevice& d) { return !d.PendingSubIdentities.empty(); }

using Connector = common_models::Connector;
using RetrievalDetails = EncryptionSessionRetrievalDetails;
using CacheEntry = encryptionSessionCacheEntry;

// The layouts. A group's deviceExpires is always written (the zero time when
// unset); a current device's is null when absent. A retrieval's FromCache and
// a cache entry's own text are not part of their forms.
constexpr auto LayoutOf(const device*) {
  return Fields<device>("device", M("id", &device::Id), M("signingKey", &device::SigningKey),
                        M("encryptionKey", &device::EncryptionKey));
}
constexpr auto LayoutOf(const contact*) {
  return Fields<contact>("contact", M("id", &contact::Id), M("isGroup", &contact::IsGroup),
                         M("sigchain", &contact::Sigchain), M("devices", &contact::Devices));
}
constexpr auto LayoutOf(const pendingSubIdentity*) {
  using P = pendingSubIdentity;
  return CheckedFields<P>("pending sub-identity", CheckSubIdentity, M("deviceId", &P::DeviceId),
                          M("deviceName", &P::DeviceName), M("backupKey", &P::BackupKey));
}
constexpr auto LayoutOf(const groupKey*) {
  return Fields<groupKey>("group key", M("messageId", &groupKey::MessageId),
                          M("signingPrivateKey", &groupKey::SigningPrivateKey),
                          M("encryptionPrivateKey", &groupKey::EncryptionPrivateKey));
}
constexpr auto LayoutOf(const groupMember*) {
  return Fields<groupMember>("group member", M("id", &groupMember::Id), M("isAdmin", &groupMember::IsAdmin));
}
constexpr auto LayoutOf(const group*) {
  return Fields<group>("group", M("id", &group::Id), M("deviceId", &group::DeviceId),
                       M("deviceExpires", &group::DeviceExpires), M("currentKey", &group::CurrentKey),
                       M("oldKeys", &group::OldKeys), M("members", &group::Members));
}
constexpr auto LayoutOf(const pendingGroup*) {
  using P = pendingGroup;
  return CheckedFields<P>("pending group", CheckPendingGroup, M("name", &P::Name), M("group", &P::Group),
                          M("contact", &P::Contact), M("started", &P::Started),
                          M("givenKeys", &P::GivenKeys, HoldsGivenKeys));
}
constexpr auto LayoutOf(const currentDevice*) {
  using D = currentDevice;
  return Fields<D>("current device", M("userId", &D::UserId), M("deviceId", &D::DeviceId),
                   M("signingPrivateKey", &D::SigningPrivateKey), M("encryptionPrivateKey", &D::EncryptionPrivateKey),
                   M("oldSigningPrivateKeys", &D::OldSigningPrivateKeys),
                   M("oldEncryptionPrivateKeys", &D::OldEncryptionPrivateKeys),
                   M("pendingSigningPrivateKey", &D::PendingSigningPrivateKey, RenewalPending),
                   M("pendingEncryptionPrivateKey", &D::PendingEncryptionPrivateKey, RenewalPending),
                   M("pendingSubIdentities", &D::PendingSubIdentities, SubIdentitiesPending),
                   Part("pendingGroups", &D::PendingGroups, NamesGroup),
                   Part("unansweredGroups", &D::PendingGroups, NamesNoGroup), M("deviceExpires", &D::DeviceExpires));
}
constexpr auto LayoutOf(const Connector*) {
  return Fields<Connector>("connector", M("morva_id", &Connector::MorvaId), M("type", &Connector::Type),
                           M("value", &Connector::Value), M("id", &Connector::Id), M("state", &Connector::State));
}
constexpr auto LayoutOf(const RetrievalDetails*) {
  using R = RetrievalDetails;
  return Fields<R>("retrieval details", M("flow", &R::Flow), M("groupId", &R::GroupId),
                   M("proxySessionId", &R::ProxySessionId), M("symEncKeyId", &R::SymEncKeyId));
}
constexpr auto LayoutOf(const CacheEntry*) {
  return Fields<CacheEntry>("cache entry", M("b64SerializedSymKey", &CacheEntry::B64SerializedSymKey),
                            M("serializationDate", &CacheEntry::SerializationDate),
                            M("retrievalDetails", &CacheEntry::RetrievalDetails));
}

template <class Rec>
inline constexpr auto kLayout = LayoutOf(static_cast<const Rec*>(nullptr));

// The JSON name the list gives the member of `Rec` that holds `field`;
// a field the list does not name fails to compile.
template <class Rec, class T>
consteval std::string_view NameOf(T Rec::*field) {
  std::string_view name;
  std::apply(
      [&](const auto&... m) {
        auto visit = [&](const auto& member) {
          if constexpr (std::is_same_v<decltype(member.Field), T Rec::*>) {
            if (member.Field == field) name = member.Key;
          }
        };
        (visit(m), ...);
      },
      kLayout<Rec>.Members);
  if (name.empty()) throw "the record's list names no member for this field";
  return name;
}

}  // namespace morva::sdk::layout
