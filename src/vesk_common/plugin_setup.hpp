// What the two backup plugins share: their options record, the making of
// their logger and transport, the JSON request bodies that carry secrets and
// the reading of the key-storage server's answers. The two-man-rule plugin
// (src/vesk_tmr) and the password plugin (src/vesk_password) build on this file; nothing here knows either plugin's
// operations.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_helper/api_client.hpp"
#include "sdk/common/logger.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::vesk_common {

// The options of either plugin (PluginPasswordInitializeOptions,
// vesk_tmr::PluginTMRInitializeOptions). None of the fields is a secret.
struct PluginInitializeOptions {
  std::string VeskURL;
  std::string AppId;  // sent in "X-MORVA-APPID"; not validated
  std::int8_t LogLevel = 0;  // -1 trace ... 7 disabled, as for an SDK instance
  bool LogNoColor = false;
  std::string InstanceName;  // the "instance" field of every line when not empty
  std::string Platform;      // goes into "X-MORVA-VERSION"
  // Log destination; an absent writer becomes standard output and is written
  // back into the caller's record.
  sdk::LogWriter LogWriter;
};


// The naming of one plugin in its logs and version header.
struct PluginNames {
  std::string_view Kind;             // "PluginPassword", "PluginTMR"
  std::string_view ClientComponent;  // the API client logger's "component"
  std::string_view VersionPrefix;    // "zephkit-vesk-password"
  bool LogVersion = false;           // the two-man-rule plugin logs its version text
};

struct PluginParts {
  std::shared_ptr<spdlog::logger> Logger;
  std::unique_ptr<api_helper::ApiClient> Client;
};

// Builds a plugin's logger and transport; fills in an absent LogWriter.
PluginParts NewPluginParts(PluginInitializeOptions& options, const PluginNames& names);

// A JSON object written member by member into a buffer wiped when freed: the
// request bodies carry secrets (the password-derived secret, raw storage
// keys, challenges). Members are written in the order they are added; the
// callers add them in sorted key order.
class JsonBody {
 public:
  JsonBody& Text(std::string_view name, std::string_view value);
  // A member whose value is a JSON object written by `inner`.
  JsonBody& Object(std::string_view name, const JsonBody& inner);
  // The finished text ("{...}"). A text that is not valid UTF-8 fails the
  // body, as the API client's bodies fail, rather than going out altered: two
  // user ids differing only in invalid bytes would name one stored entry.
  Result<SecureString> Finish() const;

 private:
  SecureString members_;
  std::string invalid_;  // the first member whose text is not valid UTF-8
};

// One member of an answer that the operation needs, read into Text or Flag.
// Names match exactly, else ignoring case.
struct AnswerField {
  std::string_view Name;
  std::string* Text = nullptr;
  bool* Flag = nullptr;
};

// Reads `body` (an answer of the key-storage server, called `record` in
// errors) into `fields`, then wipes `body`: answers may carry session ids,
// factor tokens and ciphertexts. A body that is not a JSON object, a field
// absent or null, or of the wrong type, is a plain error that names the
// record and the member only: an answer without what the operation needs is
// unreadable, never an empty success.
Status ReadAnswer(Bytes& body, std::string_view record, const std::vector<AnswerField>& fields);

}  // namespace morva::vesk_common
