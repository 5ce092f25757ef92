// The session id that an encrypted file or message names, read without
// opening it.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "messages/messages.hpp"
#include "sdk/sessions/sessions.hpp"
#include "utils/json.hpp"

namespace morva::sdk::sessions {

Result<std::string> ParseSessionIdFromFile(const std::string& path) {
  MORVA_ASSIGN_OR_RETURN(auto header, encrypt_decrypt_file::ParseFileHeaderFromPath(path));
  return std::move(header.SessionId);
}

Result<std::string> ParseSessionIdFromBytes(ByteView data) {
  MORVA_ASSIGN_OR_RETURN(auto header, encrypt_decrypt_file::ParseFileHeaderBytes(data));
  return std::move(header.SessionId);
}

Result<std::string> ParseSessionIdFromMessage(std::string_view message) {
  // Read by the envelope's own reader, so that the session retrieved for a
  // message is the one its decryption accepts, whatever duplicate members,
  // name cases and nulls the text holds.
  if (auto envelope = messages::UnmarshalMessage(message)) return std::move(envelope->SessionId);
  // Not such JSON: the JSON decoder's own error, not the envelope's code.
  auto parsed = utils::ParseJson(message);
  const std::string why = parsed ? fmt::format("expected an object with text members \"data\" and \"sessionId\", got {}",
                                               parsed->type_name())
                                 : parsed.error().What;
  return Fail(Error::Plain(fmt::format("json: cannot decode message: {}", why)));
}

}  // namespace morva::sdk::sessions
