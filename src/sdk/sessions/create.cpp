// Creating a session: a fresh key wrapped for every device of every recipient
// (contacts refreshed in bulk first), one creation request, and the key cached
// when the caller asked for it and is a recipient.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/keys/unwrap.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/sessions/internal.hpp"
#include "utils/slices.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

// Refreshes every recipient's contact in one call, then wraps the one encoded key with each
// device's encryption key, giving one token per device; the first device whose key cannot encrypt
// fails the whole result.
Result<encryptMessageKeyOutput> sessions::encryptMessageKey(State& state, const symmetric_key::SymKey& key,
                                                         const std::vector<std::string>& recipientIds) {
  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContacts(state, recipientIds));
  const std::string me = state.currentUserId();

  encryptMessageKeyOutput out;
  // Stays true unless the current user's own contact is among the refreshed ones.
  out.NotForMe = true;
  std::size_t devices = 0;
  // Counted first so the token vector is allocated once.
  for (const auto& c : refreshed.Contacts) devices += c->Devices.size();
  out.Keys.reserve(devices);
  const SecureBytes encoded = key.Encode();
  for (const auto& c : refreshed.Contacts) {
    if (c->Id == me) out.NotForMe = false;
    for (const device& d : c->Devices) {
      MORVA_ASSIGN_OR_RETURN(Bytes wrapped, d.EncryptionKey.Encrypt(encoded));
      out.Keys.push_back(encryptedMessageKey{
          .CreatedForKey = d.Id, .CreatedForKeyHash = d.EncryptionKey.GetHash(), .Token = utils::Base64Encode(wrapped)});
    }
  }
  return out;
}

Result<std::shared_ptr<EncryptionSession>> sessions::CreateEncryptionSession(State& state,
    const std::vector<RecipientWithRights>& recipients, bool useCache, const std::string& metadata) {
  std::vector<std::string> ids;
  ids.reserve(recipients.size());
  std::map<std::string, RecipientRights> rights;
  // Ids keep the recipients' order; for a repeated id the last rights given win, and a recipient
  // without rights gets no entry, leaving the server's default.
  for (const auto& r : recipients) {
    ids.push_back(r.Id);
    if (r.Rights) rights[r.Id] = *r.Rights;
  }
  // The fields are texts made for the log only: not made when it is off.
  const auto& logger = state.logger();
  const bool tracing = TraceOn(logger);
  if (tracing) LogTrace(logger, "Calling CreateEncryptionSession", {{"recipients", utils::JoinIds(ids)}});

  // Held until return, so the device read, the wrapping and the request run under one open
  // operation.
  MORVA_ASSIGN_OR_RETURN(auto deviceHold, state.openOperation());
  const currentDevice me = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Generate());

  auto wrapped = sessions::encryptMessageKey(state, key, ids);
  if (!wrapped) {
    // An unknown recipient from the contact refresh becomes the session's own unknown-user error;
    // any other failure passes through.
    if (contacts::isUnknownUserError(wrapped.error())) return Fail(ErrorUnknownUserId);
    return Forward(wrapped.error());
  }

  createMessageRequest request;
  request.MetaData = metadata;
  request.NotForMe = wrapped->NotForMe;
  request.Tokens = std::move(wrapped->Keys);
  request.Rights = std::move(rights);
  auto send = autoLogin(state, [&state](const createMessageRequest& r) { return state.apiClient().createMessage(r); });
  MORVA_ASSIGN_OR_RETURN(createMessageResponse answer, send(request));

  // Any device the server could not create a key for, or any rejected token, fails the call: the
  // key is then neither cached nor returned.
  if (!answer.FailedCreatedForKey.empty()) return Fail(ErrorFailedCreated);
  if (answer.AddKeySerializerErrors && !answer.AddKeySerializerErrors->Tokens.empty())
    return Fail(ErrorAddKeySerializer);
  // The id reaches the cache, URLs and file headers: only a canonical UUID.
  MORVA_TRY(utils::CheckUUID(answer.Message));

  // Only the caller's user id counts as being a recipient; a group id never matches it, e.g.
  // recipients {group G} leaves the cache untouched.
  if (useCache && std::find(ids.begin(), ids.end(), me.UserId) != ids.end()) {
    sessions::cacheKey(state, "CreateEncryptionSession", answer.Message, key, EncryptionSessionRetrievalDetails{});
  }

  // Built after caching because the key is moved into the session here.
  auto session = std::make_shared<EncryptionSession>(state.shared_from_this(), answer.Message, std::move(key),
                                                     EncryptionSessionRetrievalDetails{});
  if (tracing) LogTrace(logger, "Response from CreateEncryptionSession", {{"res", RenderSessionForLog(*session)}});
  return session;
}

}  // namespace morva::sdk
