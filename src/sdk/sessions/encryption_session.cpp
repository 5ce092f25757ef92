// Sealing and opening with a session: each operation hands the session's id and
// key to the envelope it names and returns its result unchanged.
#include "sdk/sessions/encryption_session.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "messages/messages.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"

namespace morva::sdk {

// Takes ownership of the instance reference, id, optional key and details; nothing is checked, so
// an id or key arrives as the caller built it.
EncryptionSession::EncryptionSession(std::shared_ptr<State> state, std::string id,
                                     std::optional<symmetric_key::SymKey> key,
                                     EncryptionSessionRetrievalDetails details)
    : state_(std::move(state)), id_(std::move(id)), key_(std::move(key)), details_(std::move(details)) {}

// Key() is null for a session without a key; the message encoder then reports its own error, which
// is forwarded, while a success is returned as it came.
Result<std::string> EncryptionSession::EncryptMessage(std::string_view clear) const {
  auto out = messages::EncryptMessage(clear, id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

Result<std::string> EncryptionSession::DecryptMessage(std::string_view encrypted) const {
  auto out = messages::DecryptMessage(encrypted, id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

// Writes the envelope into out instead of returning it; the count is the written text's length.
Result<std::size_t> EncryptionSession::EncryptMessage(std::string_view clear, messages::TextSink& out) const {
  auto n = messages::EncryptMessage(clear, id_, Key(), out);
  if (!n) return Forward(n.error());
  return n;
}

Result<std::size_t> EncryptionSession::DecryptMessage(std::string_view encrypted, messages::TextSink& out) const {
  auto n = messages::DecryptMessage(encrypted, id_, Key(), out);
  if (!n) return Forward(n.error());
  return n;
}

Result<Bytes> EncryptionSession::EncryptFile(ByteView content, std::string_view filename) const {
  auto out = encrypt_decrypt_file::EncryptBytes(content, filename, id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

Result<common_models::ClearFile> EncryptionSession::DecryptFile(ByteView encrypted) const {
  auto out = encrypt_decrypt_file::DecryptBytes(encrypted, id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

// content is moved into the encoder, which reads size bytes from it; the caller keeps no access to
// the stream.
Result<std::unique_ptr<io::Reader>> EncryptionSession::EncryptFileReader(std::unique_ptr<io::Reader> content,
                                                                         std::int64_t size,
                                                                         std::string_view filename) const {
  auto out = encrypt_decrypt_file::EncryptReader(std::move(content), size, filename, id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

Result<common_models::ClearFileReader> EncryptionSession::DecryptFileReader(
    std::unique_ptr<io::Reader> encrypted) const {
  auto out = encrypt_decrypt_file::DecryptReader(std::move(encrypted), id_, Key());
  if (!out) return Forward(out.error());
  return out;
}

// Logs the source path at debug before and the new encrypted path after; a failure logs nothing
// further and is forwarded.
Result<std::string> EncryptionSession::EncryptFileFromPath(const std::string& clearPath) const {
  const auto& logger = state_->logger();
  LogFields(logger, spdlog::level::debug, "EncryptFileFromPath encrypting...", {{"clearFilePath", clearPath}});
  auto out = encrypt_decrypt_file::EncryptFileFromPath(clearPath, id_, Key());
  if (!out) return Forward(out.error());
  LogFields(logger, spdlog::level::debug, "EncryptFileFromPath encrypted", {{"morvaFile", *out}});
  return out;
}

// Same debug logging in reverse; the clear file's path appears only after a successful decryption.
Result<std::string> EncryptionSession::DecryptFileFromPath(const std::string& encryptedPath) const {
  const auto& logger = state_->logger();
  LogFields(logger, spdlog::level::debug, "DecryptFileFromPath decrypting...",
            {{"encryptedFilePath", encryptedPath}});
  auto out = encrypt_decrypt_file::DecryptFileFromPath(encryptedPath, id_, Key());
  if (!out) return Forward(out.error());
  LogFields(logger, spdlog::level::debug, "DecryptFileFromPath decrypted", {{"clearFilePath", *out}});
  return out;
}

// key_ goes in as it is, so the text carries key material whenever the session has a key.
Result<SecureString> EncryptionSession::Serialize() const {
  return SerializeSession(SerializedSession{id_, key_, details_});
}

// Ordered JSON keeps the fields in this order in every log line; the replace handler turns invalid
// UTF-8 in any field into U+FFFD instead of letting dump throw.
std::string RenderDetailsForLog(const EncryptionSessionRetrievalDetails& d) {
  nlohmann::ordered_json j = {{"flow", d.Flow},
                              {"groupId", d.GroupId},
                              {"proxySessionId", d.ProxySessionId},
                              {"symEncKeyId", d.SymEncKeyId},
                              {"fromCache", d.FromCache}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The id is escaped through the JSON encoder rather than pasted, so a quote in it cannot break the
// object; no key material is read.
std::string RenderSessionForLog(const EncryptionSession& session) {
  return "{\"id\":" + nlohmann::json(session.Id()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"retrievalDetails\":" + RenderDetailsForLog(session.RetrievalDetails()) + "}";
}

}  // namespace morva::sdk
