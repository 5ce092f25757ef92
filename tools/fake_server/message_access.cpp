/*
 * Decides what a session gives a caller and whether keys wrapped for a device are acceptable.
 * Access is resolved from the direct rights entry, ServerState::GroupLookup and proxy links.
 * ReadableProxy reuses ReadsDirectly on the proxy session, so a link is followed only one step.
 * CheckWrappedToken runs CheckToken first, then adds a length test, caching each key's size per
 * thread.
 */
#include "fake_server/message_access.hpp"

#include <map>

#include "asymkey/asymkey.hpp"
#include "utils/encoding.hpp"

namespace morva::fake_server {

bool ReadsDirectly(const ServerState& state, const MessageRecord& message, const SessionInfo& who) {
  (void)state;
  auto it = message.UserRights.find(who.UserId);
  // Both a rights entry with read and a key for the calling device are needed; rights alone do not
  // let a user read.
  return it != message.UserRights.end() && it->second.Read && message.TokenFor(who.DeviceId) != nullptr;
}

const ProxyRecord* ReadableProxy(const ServerState& state, const MessageRecord& message, const SessionInfo& who) {
  for (const ProxyRecord& p : message.Proxies) {
    if (p.Revoked || !p.Acl.Read) continue;
    auto proxy = state.Messages.find(p.ProxyMessageId);
    if (proxy != state.Messages.end() && ReadsDirectly(state, proxy->second, who)) return &p;
  }
  return nullptr;
}

std::optional<Rights> RightsOf(const ServerState& state, const MessageRecord& message, const SessionInfo& who,
                               bool lookupProxy, bool lookupGroup) {
  auto it = message.UserRights.find(who.UserId);
  // A direct entry wins even when its read flag is false, so its holder never gains rights through
  // a group or a proxy.
  if (it != message.UserRights.end()) return it->second;
  if (lookupGroup && state.GroupLookup) {
    if (auto hit = state.GroupLookup(state, message, who)) return hit->Acl;
  }
  if (lookupProxy) {
    if (const ProxyRecord* p = ReadableProxy(state, message, who)) return p->Acl;
  }
  return std::nullopt;
}

std::string CheckToken(const ServerState& state, const std::string& deviceId, const std::string& keyHash,
                       const std::string& token) {
  const DeviceRecord* d = state.FindDevice(deviceId);
  if (d == nullptr || d->State != kDeviceActive) return "DEVICE_NOT_FOUND";
  if (d->EncryptionKeyHash != keyHash) return "WRONG_KEY_HASH";
  if (token.empty()) return "EMPTY_TOKEN";
  return "";
}

std::string CheckWrappedToken(const ServerState& state, const std::string& deviceId, const std::string& keyHash,
                              const std::string& token) {
  if (std::string code = CheckToken(state, deviceId, keyHash, token); !code.empty()) return code;
  // Block sizes by key text: reading a key costs more than the rest of the
  // check (one cache per server thread).
  thread_local std::map<std::string, std::size_t> blockSizes;
  // CheckToken has just found this device, so the pointer is not null.
  const std::string& keyText = state.FindDevice(deviceId)->EncryptionKey;
  auto size = blockSizes.find(keyText);
  if (size == blockSizes.end()) {
    auto key = asymkey::PublicKey::FromB64(keyText);
    if (!key) return "INVALID_TOKEN";
    size = blockSizes.emplace(keyText, key->Size()).first;
  }
  auto raw = utils::Base64Decode(token);
  // The decoded byte count must equal the key's Size(); a key text that fails to parse is not
  // cached and is parsed again on the next call.
  if (!raw || raw->size() != size->second) return "INVALID_TOKEN";
  return "";
}

}  // namespace morva::fake_server
