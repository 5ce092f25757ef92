// The fake server's own checks of chain blocks and signatures: its own
// canonical JSON, SHA-256 and RSASSA-PSS verification with OpenSSL. It does
// not use the library's chain code, so that a mistake there cannot hide on
// both sides of a test.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace morva::fake_server {

// The canonical JSON of a transaction object: the known members only, every
// object's members in byte order, no white space. nullopt when a member has
// the wrong type or a text is not valid UTF-8.
std::optional<std::string> CanonicalTransaction(const nlohmann::json& transaction);

// 64 lower-case hex digits of SHA-256(data).
std::string Sha256Hex(std::string_view data);

// Standard base64 of SHA-256 of the DER inside a public key text (standard
// base64 of the SubjectPublicKeyInfo DER); "" when the text is not base64 or
// not a public key.
std::string PublicKeyHash(const std::string& keyText);

// RSASSA-PSS with SHA-256 (MGF1-SHA-256, any salt length) of `data` under the
// public key text; `signatureB64` is standard padded base64.
bool VerifyPSS(const std::string& keyText, std::string_view data, const std::string& signatureB64);

}  // namespace morva::fake_server
