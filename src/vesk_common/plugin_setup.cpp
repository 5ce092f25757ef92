/*
 * Builds what each backup plugin needs at start-up and carries its JSON traffic with the
 * key-storage server. NewPluginParts makes the logger first, then hands a child of it, tagged with
 * a component field, to the API client it makes next. JsonBody assembles request bodies: Text and
 * Object escape each name and value through appendQuoted into a wiped buffer and remember the
 * first member that was not valid UTF-8, so Finish can refuse the whole body. ReadAnswer goes the
 * other way, parsing an answer, wiping its bytes and copying named members into caller-owned
 * strings or flags.
 */
#include "vesk_common/plugin_setup.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "utils/json.hpp"

namespace morva::vesk_common {
namespace {

constexpr std::string_view kPluginVersion = MORVA_VERSION_TEXT;

// Used only for the trace line; the replace handler turns invalid UTF-8 in any option into a
// replacement character instead of making dump throw.
std::string renderOptions(const PluginInitializeOptions& o) {
  nlohmann::json j = {
      {"VeskURL", o.VeskURL},           {"AppId", o.AppId},
      {"LogLevel", int(o.LogLevel)},    {"LogNoColor", o.LogNoColor},
      {"InstanceName", o.InstanceName}, {"Platform", o.Platform},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON string escaping, straight into the wiped buffer; false (and `out`
// cut short) at the first sequence that is not valid UTF-8.
bool appendQuoted(SecureString& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate gives a negative length for an ill-formed or truncated sequence; the
    // closing quote is then never written.
    if (n <= 0) return false;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20) {
      out.append(fmt::format("\\u{:04x}", cp));
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= n;
  }
  out.push_back('"');
  return true;
}

}  // namespace

PluginParts NewPluginParts(PluginInitializeOptions& options, const PluginNames& names) {
  if (!options.LogWriter) options.LogWriter = sdk::StdoutWriter();
  // Process-wide and read by every logging thread: set by the first plugin
  // only (SDK instances set the same value).
  static std::once_flag timeFormat;
  std::call_once(timeFormat, [] { sdk::SetTimeFieldFormatUnixMs(); });

  sdk::LoggerOptions logOptions{.Writer = options.LogWriter, .NoColor = options.LogNoColor, .Level = options.LogLevel};
  if (!options.InstanceName.empty()) logOptions.Fields.push_back({"instance", options.InstanceName});
  std::shared_ptr<spdlog::logger> logger = sdk::NewLogger(logOptions);

  sdk::LogDebug(logger, fmt::format("Initialize new {} instance...", names.Kind));
  if (sdk::TraceOn(logger)) {
    sdk::LogTrace(logger, fmt::format("{} Init options", names.Kind), {{"opts", renderOptions(options)}});
  }
  // e.g. prefix "zephkit-vesk-password" and Platform "linux" give "zephkit-vesk-password/linux/"
  // followed by the build's version text.
  std::string version = fmt::format("{}/{}/{}", names.VersionPrefix, options.Platform, kPluginVersion);
  if (names.LogVersion) sdk::LogFields(logger, spdlog::level::debug, "Version", {{"version", version}});
  // Header values with CR, LF or NUL are refused by the transport at every
  // request, before anything is sent.
  std::vector<api_helper::Header> headers = {
      {"X-MORVA-APPID", options.AppId},
      {"X-MORVA-VERSION", std::move(version)},
  };
  auto client = api_helper::NewApiClient(options.VeskURL, std::move(headers),
                                         sdk::WithField(logger, "component", std::string(names.ClientComponent)));
  return PluginParts{std::move(logger), std::move(client)};
}

JsonBody& JsonBody::Text(std::string_view name, std::string_view value) {
  if (!members_.empty()) members_.push_back(',');
  bool valid = appendQuoted(members_, name);
  members_.push_back(':');
  // appendQuoted stands on the left so the value is still written when the name already failed;
  // only the first failing member name is kept.
  valid = appendQuoted(members_, value) && valid;
  if (!valid && invalid_.empty()) invalid_ = name;
  return *this;
}

JsonBody& JsonBody::Object(std::string_view name, const JsonBody& inner) {
  if (!members_.empty()) members_.push_back(',');
  if (!appendQuoted(members_, name) && invalid_.empty()) invalid_ = name;
  // A failure inside `inner` is recorded by its path, e.g. outer member "k" holding an invalid
  // member "v" records "k.v", unless an earlier member already failed.
  if (!inner.invalid_.empty() && invalid_.empty()) invalid_ = std::string(name) + "." + inner.invalid_;
  members_.push_back(':');
  members_.push_back('{');
  members_.append(inner.members_);
  members_.push_back('}');
  return *this;
}

Result<SecureString> JsonBody::Finish() const {
  if (!invalid_.empty()) {
    return Fail(Error::Plain(fmt::format("cannot encode request: member {} is not valid UTF-8", invalid_)));
  }
  SecureString out;
  out.reserve(members_.size() + 2);
  out.push_back('{');
  out.append(members_);
  out.push_back('}');
  return out;
}

Status ReadAnswer(Bytes& body, std::string_view record, const std::vector<AnswerField>& fields) {
  auto parsed = utils::ParseJson(AsText(body));
  // Wiped straight after parsing and before any check, so every return below leaves `body` cleared
  // whether or not the answer was readable.
  OPENSSL_cleanse(body.data(), body.size());
  if (!parsed || !parsed->is_object()) return Fail(Error::Plain(fmt::format("cannot read {}: not a JSON object", record)));
  // Fields are read in list order and the first bad one returns, so the targets of earlier fields
  // may already be written when an error comes back.
  for (const AnswerField& field : fields) {
    const utils::JsonMember<nlohmann::json> member = utils::FindMember(*parsed, field.Name, utils::MemberMatch::ExactThenFold);
    if (member.Value == nullptr || member.Value->is_null()) {
      return Fail(Error::Plain(fmt::format("cannot read {}: member {} is missing", record, field.Name)));
    }
    // A field with neither Text nor Flag set leaves read false and is reported as the wrong type.
    bool read = false;
    if (field.Text != nullptr) {
      auto text = utils::JsonText(*member.Value);
      if ((read = text.has_value())) *field.Text = **text;
    } else if (field.Flag != nullptr) {
      auto flag = utils::JsonBool(*member.Value);
      if ((read = flag.has_value())) *field.Flag = *flag;
    }
    if (!read) return Fail(Error::Plain(fmt::format("cannot read {}: member {} has the wrong type", record, field.Name)));
  }
  return Ok();
}

}  // namespace morva::vesk_common
