// Conversion of two-man-rule accesses into session keys wrapped for every
// device of the current user.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/api/paging.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/reencryption/internal.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::reencryption {

namespace {

constexpr std::string_view kListing = "retrieveTmrAccessesResponse";

std::string renderFilters(const std::optional<TmrAccessesConvertFilters>& f) {
  if (!f) return "null";
  nlohmann::ordered_json j = {
      {"SessionId", f->SessionId}, {"CreatedById", f->CreatedById}, {"TmrAccessId", f->TmrAccessId}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every given filter goes into the listing's query: each must be an id.
Status checkFilters(const std::optional<TmrAccessesConvertFilters>& filters) {
  if (!filters) return Ok();
  const std::pair<const char*, const std::string*> fields[] = {{"SessionId", &filters->SessionId},
                                                               {"CreatedById", &filters->CreatedById},
                                                               {"TmrAccessId", &filters->TmrAccessId}};
  for (const auto& [name, value] : fields) {
    if (!value->empty() && !utils::IsUUID(*value)) {
      return Fail(utils::ErrorInvalidUUID.AddDetails(fmt::format("filter {}", name)));
    }
  }
  return Ok();
}

// One conversion call: the own devices, the senders, the merged answer.
class Converter {
 public:
  Converter(State& state, const std::string& tmrJWT, symmetric_key::SymKey overKey,
            const std::optional<TmrAccessesConvertFilters>& filters, bool deleteOnConvert, std::vector<device> devices)
      : state_(state),
        tmrJWT_(tmrJWT),
        overKey_(std::move(overKey)),
        filters_(filters),
        deleteOnConvert_(deleteOnConvert),
        devices_(std::move(devices)),
        list_(autoLogin(state, [&state](const retrieveTmrAccessesRequest& r) { return state.apiClient().retrieveTmrAccesses(r); })),
        convert_(autoLogin(state, [&state](const convertTmrAccessesRequest& r) { return state.apiClient().convertTmrAccesses(r); })) {}

  // Listing passes until one lists nothing, none is left beyond the pages
  // taken, or a pass holds no access that an earlier pass did not convert.
  // The accesses converted over all passes stay within what the first pass
  // announced (its page count times its first page's accesses): a server
  // that keeps listing new ones cannot hold the call.
  Result<ConvertTmrAccessesResponse> run() {
    for (;;) {
      if (state_.closing()) return Fail(ErrorSdkClosed);
      std::vector<retrievedTmrKey> accesses;
      std::int64_t limit = 1, nKeys = 1, nPages = 1, lastPage = 1, announced = 0;
      const Status paged = ForEachPage(kListing, 1, true, [&](std::int64_t p) -> Result<PageSeen> {
        if (p > 1) {
          LogFields(state_.logger(), spdlog::level::debug, "ConvertTmrAccesses: getting additional page",
                    {{"currentPage", std::to_string(p)}});
        }
        MORVA_ASSIGN_OR_RETURN(retrieveTmrAccessesResponse answer, page(p));
        std::vector<retrievedTmrKey> listed = validAccesses(std::move(answer.TmrAccesses));
        PageSeen seen;
        if (p == 1) {
          LogFields(state_.logger(), spdlog::level::debug, "ConvertTmrAccesses: Retrieved page of tmrMks.",
                    {{"Length", std::to_string(listed.size())},
                     {"lastPage", std::to_string(answer.NbPage)},
                     {"paginationLimit", std::to_string(answer.PaginationLimit)}});
          if (listed.empty()) return seen;
          MORVA_TRY(planPass(answer, listed.size(), limit, nKeys, nPages));
          announced = answer.NbPage;
        }
        lastPage = p;
        // The pass takes pages up to its first page's count only.
        seen.NbPage = announced;
        for (auto& a : listed) {
          seen.Ids.push_back(a.Id);
          accesses.push_back(std::move(a));
        }
        seen.Enough = p >= nPages;
        return seen;
      });
      MORVA_TRY(paged);
      // Accesses converted by an earlier pass (a server that still lists
      // them, or lists refused ones again) are not sent twice; a pass with
      // nothing new ends the call, so such a server cannot hold it for ever.
      std::erase_if(accesses, [this](const retrievedTmrKey& a) { return sent_.contains(a.Id); });
      if (accesses.empty()) return std::move(result_);
      if (static_cast<std::int64_t>(accesses.size()) > nKeys) {
        LogTrace(state_.logger(), fmt::format("ConvertTmrAccesses: limiting length of keys to convert from {} to {}",
                                  accesses.size(), nKeys));
        accesses.resize(static_cast<std::size_t>(nKeys));
        --lastPage;
      }
      if (sent_.size() + accesses.size() > budget_) {
        return Fail(AnswerDecodeError(kListing, fmt::format(": {} accesses listed over the passes, {} announced",
                                                            sent_.size() + accesses.size(), budget_)));
      }
      for (const auto& a : accesses) sent_.insert(a.Id);
      MORVA_TRY(convertPass(accesses, limit));
      if (lastPage >= announced) return std::move(result_);
    }
  }

 private:
  Result<retrieveTmrAccessesResponse> page(std::int64_t n) {
    return list_(retrieveTmrAccessesRequest{.TmrJWT = tmrJWT_, .TmrAccessesFilters = filters_, .Page = n});
  }

  // The pass's quantities from its first page, which lists `perPage` (> 0)
  // accesses: the batch size, the accesses one pass converts, the pages it
  // reads. Every value the server gives is bounded and no product overflows.
  Status planPass(const retrieveTmrAccessesResponse& first, std::size_t perPage, std::int64_t& limit,
                  std::int64_t& nKeys, std::int64_t& nPages) {
    if (first.NbPage > kMaxListingPages) {
      return Fail(AnswerDecodeError(kListing, fmt::format(": {} pages announced, more than the {} a listing reads",
                                                          first.NbPage, kMaxListingPages)));
    }
    // The first pass's announcement bounds the whole call.
    if (budget_ == 0) budget_ = static_cast<std::size_t>(std::max<std::int64_t>(1, first.NbPage)) * perPage;
    // A limit below 1 from the server would make batches that never fill.
    limit = std::max<std::int64_t>(1, first.PaginationLimit);
    nKeys = std::max<std::int64_t>(1, limit / static_cast<std::int64_t>(devices_.size()));
    const auto size = static_cast<std::int64_t>(perPage);
    nPages = nKeys / size + (nKeys % size != 0 ? 1 : 0);
    LogFields(state_.logger(), spdlog::level::debug, "ConvertTmrAccesses page params",
              {{"nTmrKeysToConvert", std::to_string(nKeys)}, {"nPagesToConvert", std::to_string(nPages)}});
    return Ok();
  }

  // The listed accesses that can be converted: present, with an id.
  std::vector<retrievedTmrKey> validAccesses(std::vector<std::optional<retrievedTmrKey>> listed) {
    std::vector<retrievedTmrKey> out;
    out.reserve(listed.size());
    for (auto& a : listed) {
      if (!a) continue;
      if (!utils::IsUUID(a->Id)) {
        LogTrace(state_.logger(), "ConvertTmrAccesses: skipping an access whose id is not a UUID");
        continue;
      }
      out.push_back(std::move(*a));
    }
    return out;
  }

  Result<SecureBytes> openAccess(const retrievedTmrKey& access) {
    LogTrace(state_.logger(), fmt::format("ConvertTmrAccesses: converting key {}", access.Id));
    MORVA_ASSIGN_OR_RETURN(Bytes sealed, utils::Base64Decode(access.Data));
    auto plain = overKey_.DecryptSecure(sealed);
    if (!plain) {
      if (plain.error().Is(symmetric_key::ErrorDecryptMacMismatch)) {
        return Fail(ErrorConvertTmrAccessCannotDecrypt.AddDetails(access.Id));
      }
      return Forward(plain.error());
    }
    // Only a session key is passed on to the devices.
    MORVA_TRY(symmetric_key::Decode(*plain));
    return std::move(*plain);
  }

  // Wraps each access's key for every own device; a batch goes out each time
  // it holds `limit` device tokens, and the rest at the end.
  Status convertPass(const std::vector<retrievedTmrKey>& accesses, std::int64_t limit) {
    std::vector<tmrToken> messageTokens;
    std::vector<std::string> fullyConverted;
    std::int64_t counter = 0;
    for (const retrievedTmrKey& access : accesses) {
      MORVA_ASSIGN_OR_RETURN(SecureBytes plain, openAccess(access));
      std::vector<tmrDeviceToken> deviceTokens;
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        const device& d = devices_[i];
        MORVA_ASSIGN_OR_RETURN(Bytes wrapped, d.EncryptionKey.Encrypt(plain));
        deviceTokens.push_back(tmrDeviceToken{.CreatedForKeyId = d.Id,
                                              .CreatedForKeyHash = d.EncryptionKey.GetHash(),
                                              .Token = utils::Base64Encode(wrapped)});
        if (i + 1 == devices_.size()) {
          LogTrace(state_.logger(), fmt::format("ConvertTmrAccesses: fully converted key {}", access.Id));
          fullyConverted.push_back(access.Id);
        }
        if (++counter >= limit) {
          messageTokens.push_back(tmrToken{.TmrKeyId = access.Id, .DeviceTokens = std::exchange(deviceTokens, {})});
          LogTrace(state_.logger(), "sendTmrAccessConvertedBatch: Sending batch of converted tokens...");
          MORVA_TRY(sendBatch(messageTokens, fullyConverted));
          counter = 0;
        }
      }
      if (!deviceTokens.empty()) messageTokens.push_back(tmrToken{.TmrKeyId = access.Id, .DeviceTokens = std::move(deviceTokens)});
    }
    LogTrace(state_.logger(), "ConvertTmrAccesses: finished converting keys batch");
    if (!messageTokens.empty()) {
      LogTrace(state_.logger(), "sendTmrAccessConvertedBatch: Sending last batch of converted tokens...");
      MORVA_TRY(sendBatch(messageTokens, fullyConverted));
    }
    return Ok();
  }

  // Sends one batch, merges its answer and empties the lists.
  Status sendBatch(std::vector<tmrToken>& messageTokens, std::vector<std::string>& fullyConverted) {
    if (state_.closing()) return Fail(ErrorSdkClosed);
    convertTmrAccessesRequest request{.TmrJWT = tmrJWT_,
                                      .DeleteOnConvert = deleteOnConvert_,
                                      .FullyConvertedTmrKeys = std::exchange(fullyConverted, {}),
                                      .MessageTokens = std::exchange(messageTokens, {})};
    MORVA_ASSIGN_OR_RETURN(ConvertTmrAccessesResponse answer, convert_(request));
    LogTrace(state_.logger(), "sendTmrAccessConvertedBatch: Sent batch successfully.");
    result_.concatNextBatch(answer);
    return Ok();
  }

  State& state_;
  const std::string& tmrJWT_;
  const symmetric_key::SymKey overKey_;
  const std::optional<TmrAccessesConvertFilters>& filters_;
  const bool deleteOnConvert_;
  const std::vector<device> devices_;
  std::function<Result<retrieveTmrAccessesResponse>(const retrieveTmrAccessesRequest&)> list_;
  std::function<Result<ConvertTmrAccessesResponse>(const convertTmrAccessesRequest&)> convert_;
  std::unordered_set<std::string> sent_;  // access ids sent by some pass
  std::size_t budget_ = 0;                 // accesses the first pass announced
  ConvertTmrAccessesResponse result_;
};

}  // namespace

Result<ConvertTmrAccessesResponse> ConvertTmrAccesses(State& state, const std::string& tmrJWT,
                                                      ByteView overEncryptionKey,
                                                      const std::optional<TmrAccessesConvertFilters>& filters,
                                                      bool deleteOnConvert) {
  MORVA_ASSIGN_OR_RETURN(auto lock, state.openOperation());
  MORVA_TRY(checkFilters(filters));
  // The key is checked before any request: a wrong length is the caller's
  // mistake whatever the server lists.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey overKey, symmetric_key::Decode(overEncryptionKey));
  MORVA_ASSIGN_OR_RETURN(contact own, ownContact(state, true));
  if (own.Devices.empty()) return Fail(ErrorUnknownDevice.AddDetails("the current user lists no device"));
  LogFields(state.logger(), spdlog::level::debug, "ConvertTmrAccesses: Converting TMR accesses with options",
            {{"convertAccessesFilters", renderFilters(filters)}, {"deleteOnConvert", deleteOnConvert ? "true" : "false"}});
  Converter converter(state, tmrJWT, std::move(overKey), filters, deleteOnConvert, std::move(own.Devices));
  return converter.run();
}

}  // namespace morva::sdk::reencryption
