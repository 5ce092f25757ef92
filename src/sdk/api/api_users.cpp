/*
 * Reads and writes the user, search and signature-chain records and implements the user and chain
 * endpoints of the client. Besides the tree decoders, the chain page and the contact check have
 * flatDecode readers that work on the raw body. The chain page reader uses ChainPageEvents, a push
 * handler that fills a retrieveSigchainApiResponse as the parser reports each value and passes
 * every transaction on to sigchain::BlockEvents. retrieveSigchain fetches pages through
 * ForEachPage and gathers their blocks into one list. checkUsers writes its body by hand with
 * checkUsersBody instead of building a tree.
 */
#include "sdk/api/api_users.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>

#include "sdk/api/api_call.hpp"
#include "sdk/api/paging.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/sigchain/block_events.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, getChallengeResponse& out) {
  return ReadRecord(v, "getChallengeResponse", Need{"next_chall", out.NextChallenge});
}

JsonStatus apiDecode(const ApiJson& v, serializedTeamJoined& out) {
  return ReadRecord(v, "serializedTeamJoined", Field{"id", out.Id});
}

JsonStatus apiDecode(const ApiJson& v, serializedAdditionalJWTStatus& out) {
  return ReadRecord(v, "serializedAdditionalJWTStatus", Need{"status", out.Status},
                    Field{"team_joined", out.TeamJoined}, Field{"connector_added", out.ConnectorAdded},
                    Field{"error_code", out.ErrorCode}, Field{"detail", out.Detail});
}

JsonStatus apiDecode(const ApiJson& v, createAccountResponse& out) {
  // Only "additional_jwt_status" is marked Need; all the other members go through Field.
  return ReadRecord(v, "createAccountResponse", Field{"status", out.Status}, Field{"user", out.User},
                    Field{"device_id", out.DeviceId}, Field{"device_data", out.DeviceData},
                    Field{"challenge", out.Challenge}, Need{"additional_jwt_status", out.AdditionalJWTStatus});
}

JsonStatus apiDecode(const ApiJson& v, pushJWTResponse& out) {
  return ReadRecord(v, "pushJWTResponse", Need{"status", out.Status}, Field{"team_joined", out.TeamJoined},
                    Field{"connector_added", out.ConnectorAdded});
}

JsonStatus apiDecode(const ApiJson& v, searchResponse& out) {
  // "user" and "keys" are marked Need; the remaining members go through Field.
  return ReadRecord(v, "searchResponse", Need{"user", out.UserId}, Field{"user_team_disabled", out.UserTeamDisabled},
                    Field{"sigchain_last_hash", out.SigchainLastHash}, Field{"display_name", out.DisplayName},
                    Field{"status", out.Status}, Field{"is_group", out.IsGroup}, Need{"keys", out.Keys});
}

JsonStatus apiDecode(const ApiJson& v, wrappedBlock& out) {
  // The Fold variants match member names in any letter case. "Transaction" is the only member
  // marked as needed.
  return ReadRecord(v, "wrappedBlock", FoldField{"Created", out.Created}, FoldField{"Hash", out.Hash},
                    FoldField{"Position", out.Position}, NeedFold{"Transaction", out.Transaction});
}

JsonStatus apiDecode(const ApiJson& v, retrieveSigchainApiResponse& out) {
  return ReadRecord(v, "retrieveSigchainApiResponse", FoldField{"Status", out.Status},
                    FoldField{"NbPage", out.NbPage}, NeedFold{"Results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, checkUsersResponse& out) {
  return ReadRecord(v, "checkUsersResponse", Need{"users", out.Users});
}

bool flatDecode(std::string_view body, checkUsersResponse& out) {
  // Reads the "users" member straight from the body, without building a JSON tree first.
  return FlatAnswerReader().TextMap("users", out.Users, true).Read(body);
}

namespace {

// A chain page from the parser's events: {"Status", "NbPage", "Results":
// [{"Created", "Hash", "Position", "Transaction": block}]}, every name in
// any letter case, each block read by sigchain::BlockEvents. It gives up
// where the tree reader fails or could pick another member: two names equal
// ignoring case, a value of another type, a null result or transaction.
class ChainPageEvents {
 public:
  // Only a reference to out is kept, so out must outlive the handler.
  explicit ChainPageEvents(retrieveSigchainApiResponse& out) : out_(out) {}

  // A body that never had "Results", or that ends before the page object closes, does not count as
  // complete.
  bool Complete() const { return level_ == Level::Done && (pageSeen_ & kResultsBit) != 0; }

  // While a transaction is being read, every event goes straight to block_. The same order of
  // checks repeats in the handlers below.
  bool null() {
    if (inBlock_) return block_.null();
    if (skip_ > 0) return true;
    if (level_ == Level::Page) return slot_ != kResults;  // Status and NbPage read null as empty
    // Inside an entry, only "Transaction" may not be null. A null list element arrives at
    // Level::Results and fails below.
    if (level_ == Level::Entry) return slot_ != kTransaction;
    // A null at the top level or among the Results elements is refused.
    return false;
  }
  // No member read here is a boolean or a float, so these values are accepted only as values of
  // unread members.
  bool boolean(bool v) { return inBlock_ ? block_.boolean(v) : otherScalar(); }
  bool number_float(double v, const std::string& s) { return inBlock_ ? block_.number_float(v, s) : otherScalar(); }
  bool number_unsigned(std::uint64_t v) {
    if (inBlock_) return block_.number_unsigned(v);
    // A value above the int64_t range cannot be stored in NbPage or Position. For example, 2^63
    // given as NbPage fails, while the same value in an unread member passes.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return otherScalar();
    return number_integer(static_cast<std::int64_t>(v));
  }
  bool number_integer(std::int64_t v) {
    if (inBlock_) return block_.number_integer(v);
    if (skip_ > 0) return true;
    if (level_ == Level::Page && slot_ == kNbPage) {
      out_.NbPage = v;
      return true;
    }
    if (level_ == Level::Entry && slot_ == kPosition) {
      // back() is valid here because start_object at Level::Results added this entry before any of
      // its keys arrived.
      out_.Results.back().Position = v;
      return true;
    }
    return otherScalar();
  }
  bool string(std::string& v) {
    if (inBlock_) return block_.string(v);
    if (skip_ > 0) return true;
    if (level_ == Level::Page && slot_ == kStatus) {
      // The parser's string is moved out rather than copied.
      out_.Status = std::move(v);
      return true;
    }
    if (level_ == Level::Entry && slot_ == kHash) {
      out_.Results.back().Hash = std::move(v);
      return true;
    }
    if (level_ == Level::Entry && slot_ == kCreated) {
      // A "Created" value that Time::Parse rejects fails the whole read.
      auto t = Time::Parse(v);
      if (!t) return false;
      out_.Results.back().Created = *t;
      return true;
    }
    return otherScalar();
  }
  // Binary values never appear in JSON text, so one is refused.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool key(std::string& k) {
    if (inBlock_) return block_.key(k);
    // Keys inside a skipped value are ignored.
    if (skip_ > 0) return true;
    if (level_ == Level::Page) return match(k, {"Status", "NbPage", "Results"}, pageSeen_);
    if (level_ == Level::Entry) return match(k, {"Created", "Hash", "Position", "Transaction"}, entrySeen_);
    // At Before, Results or Done no key can legally appear.
    return false;
  }
  bool start_object(std::size_t n) {
    if (inBlock_) return block_.start_object(n);
    // enterOther runs first, so an object given as the value of an unread member is skipped whole.
    if (enterOther()) return true;
    switch (level_) {
      case Level::Before: level_ = Level::Page; return true;
      case Level::Results:
        out_.Results.emplace_back();
        // Each entry tracks its own repeated names, so the bits are cleared for every new element.
        entrySeen_ = 0;
        level_ = Level::Entry;
        return true;
      case Level::Entry:
        // Within an entry, only the value of "Transaction" may be an object.
        if (slot_ != kTransaction) return false;
        // Start points block_ at the entry's Transaction. The opening brace is then forwarded so
        // that block_ also sees the start of its own object.
        block_.Start(out_.Results.back().Transaction);
        inBlock_ = true;
        return block_.start_object(n);
      // An object as the value of Status, NbPage or Results fails, and so does a second top-level
      // object.
      default: return false;
    }
  }
  bool end_object() {
    if (inBlock_) {
      if (!block_.end_object()) return false;
      // When block_ reports its object closed, events go back to this handler at entry level.
      if (block_.Done()) inBlock_ = false;
      return true;
    }
    // Each closing bracket inside a skipped value undoes one enterOther.
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (level_ == Level::Entry) {
      level_ = Level::Results;
      return (entrySeen_ & kTransactionBit) != 0;  // needed
    }
    if (level_ != Level::Page) return false;
    level_ = Level::Done;
    return true;
  }
  // Only "Results" may hold a list; any other list is either skipped or refused.
  bool start_array(std::size_t n) {
    if (inBlock_) return block_.start_array(n);
    if (enterOther()) return true;
    if (level_ != Level::Page || slot_ != kResults) return false;
    level_ = Level::Results;
    return true;
  }
  bool end_array() {
    if (inBlock_) return block_.end_array();
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (level_ != Level::Results) return false;
    // After the list closes, slot_ still holds kResults until the next key calls match and resets
    // it.
    level_ = Level::Page;
    return true;
  }
  // Any parse error ends the read with a failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  // Tracks the position outside a block: before the page, inside it, inside Results, inside one
  // entry, or after the page has closed.
  enum class Level { Before, Page, Results, Entry, Done };
  // Members of the page and of an entry, by their index in match's names.
  static constexpr int kStatus = 0, kNbPage = 1, kResults = 2;
  static constexpr int kCreated = 0, kHash = 1, kPosition = 2, kTransaction = 3;
  // The bits take their place from the member index. For example, Transaction at index 3 gives bit
  // 8.
  static constexpr std::uint8_t kTransactionBit = 1u << kTransaction;
  static constexpr std::uint8_t kResultsBit = 1u << kResults;

  // The member named `k` in any letter case; a second name equal to the
  // same one ignoring case gives up (the tree reader picks by its own order).
  bool match(const std::string& k, std::initializer_list<std::string_view> names, std::uint8_t& seen) {
    // slot_ is reset before the search, so an unknown name leaves -1. Its value is then only
    // skipped or accepted as a scalar.
    slot_ = -1;
    int i = 0;
    for (std::string_view name : names) {
      if (utils::EqualFoldASCII(k, name)) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        // For example, "NbPage" followed by "nbpage" on the same page fails at the second name.
        if ((seen & bit) != 0) return false;
        seen |= bit;
        slot_ = i;
        return true;
      }
      ++i;
    }
    return true;
  }
  // A scalar value outside a block: the value of a member no reader reads.
  bool otherScalar() const {
    if (skip_ > 0) return true;
    return (level_ == Level::Page || level_ == Level::Entry) && slot_ < 0;
  }
  // An object or list opened as the value of a member no reader reads (or
  // inside one) is skipped whole.
  bool enterOther() {
    // skip_ counts the containers open inside an unread value. For example, "x":{"a":[1]} raises
    // it to 1 and then 2, and it falls back to 0 at the closing brace.
    if (skip_ > 0 || ((level_ == Level::Page || level_ == Level::Entry) && slot_ < 0)) {
      ++skip_;
      return true;
    }
    return false;
  }

  retrieveSigchainApiResponse& out_;
  sigchain::BlockEvents block_;
  bool inBlock_ = false;
  Level level_ = Level::Before;
  std::size_t skip_ = 0;
  int slot_ = -1;
  std::uint8_t pageSeen_ = 0;
  std::uint8_t entrySeen_ = 0;
};

}  // namespace

bool flatDecode(std::string_view body, retrieveSigchainApiResponse& out) {
  {
    // Pages as the server writes them keep to plain JSON: scanned without
    // the parser's per-character work.
    ChainPageEvents events(out);
    if (utils::ScanPlainJsonEvents(body, events) && events.Complete()) return true;
  }
  // The failed scan may already have filled fields or added entries, so out is cleared before the
  // full parser tries again.
  out = retrieveSigchainApiResponse{};
  // A fresh handler is needed because the first one's level, skip count and seen bits were left
  // wherever the scan stopped.
  ChainPageEvents events(out);
  return utils::ParseJsonEvents(body, events) && events.Complete();
}

ApiOutJson apiEncode(const createAccountRequest& v) {
  return BodyWriter()
      .Put("encryption_pub_key", v.EncryptionPublicKey)
      .Put("signing_pub_key", v.SigningPublicKey)
      .Put("display_name", v.DisplayName)
      .Put("device_name", v.DeviceName)
      .Put("additional_jwt", v.SignupJWT)
      .Take();
}

ApiOutJson apiEncode(const loginRequest& v) {
  return BodyWriter()
      .Put("uid", v.UserId)
      .Put("device_id", v.DeviceId)
      .Put("key_id", v.KeyId)
      .Put("signed_challenge", v.SignedChallenge)
      .PutOmitEmpty("signing_pubkey_hash", v.SigningPubkeyHash)
      .Take();
}

ApiOutJson apiEncode(const addSigChainTransactionRequest& v) {
  return BodyWriter().Put("transaction_data", v.TransactionData).Put("integrity_check", v.IntegrityCheck).Take();
}

ApiOutJson apiEncode(const searchRequest& v) { return BodyWriter().Put("type", v.Type).Put("value", v.Value).Take(); }

ApiOutJson apiEncode(const pushJWTRequest& v) { return BodyWriter().Put("jwt", v.JWT).Take(); }

ApiOutJson apiEncode(const checkUsersRequest& v) { return BodyWriter().Put("users", v.Users).Take(); }

Result<std::string> checkUsersBody(const checkUsersRequest& v) {
  std::string out;
  // 16 bytes cover the frame, and each id adds its own length plus 3 for two quotes and a comma.
  // For example, ["a","bc"] reserves 25 for a 20-byte body. Ids that need escapes only cost a
  // reallocation.
  std::size_t size = 16;
  for (const auto& id : v.Users) size += id.size() + 3;
  out.reserve(size);
  out += "{\"users\":[";
  for (std::size_t i = 0; i < v.Users.size(); ++i) {
    if (i != 0) out += ',';
    // A failure from AppendJsonString stops the body and is passed back to the caller. An empty
    // Users list gives {"users":[]}.
    MORVA_TRY(AppendJsonString(out, v.Users[i]));
  }
  out += "]}";
  return out;
}

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<createAccountResponse> tovanApiClient::createAccount(const createAccountRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // Account creation expects 201 where the other user endpoints expect 200.
  return Call<createAccountResponse>(*api_, "POST", "/api/user/", body, 201, "createAccountResponse");
}

Result<loginResponse> tovanApiClient::login(const loginRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<loginResponse>(*api_, "POST", "/api/user/login/", body, 200, "loginResponse");
}

Result<getChallengeResponse> tovanApiClient::getChallenge() {
  // The endpoint is a POST, and the body sent is a literal empty object.
  return Call<getChallengeResponse>(*api_, "POST", "/api/user/create_challenge/", std::string("{}"), 200,
                                    "getChallengeResponse");
}

Result<statusResponse> tovanApiClient::heartbeat(const emptyInterface&) {
  // Heartbeat is a GET and sends no body.
  return Call<statusResponse>(*api_, "GET", "/api/user/heartbeat/", std::nullopt, 200, "statusResponse");
}

Result<pushJWTResponse> tovanApiClient::pushJWT(const pushJWTRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<pushJWTResponse>(*api_, "POST", "/api/user/push_jwt/", body, 200, "pushJWTResponse");
}

Result<searchResponse> tovanApiClient::search(const searchRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<searchResponse>(*api_, "POST", "/api/user/search/", body, 200, "searchResponse");
}

Result<addSigChainTransactionResponse> tovanApiClient::addSigChainTransaction(
    const addSigChainTransactionRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<addSigChainTransactionResponse>(*api_, "POST", "/api/sigchain/add_transaction/", body, 200,
                                              "addSigChainTransactionResponse");
}

Result<retrieveSigchainResponse> tovanApiClient::retrieveSigchain(const retrieveSigchainRequest& req) {
  // A PageSize of 0 falls back to 100, and a FromTransaction of 0 leaves out the "from" member.
  // For example, user "u", page 1 and both set to 0 give "/api/sigchain/u/?page=1&page_size=100".
  const std::int64_t pageSize = req.PageSize == 0 ? 100 : req.PageSize;
  const std::string from = req.FromTransaction != 0 ? fmt::format("&from={}", req.FromTransaction) : std::string();
  // The user id is escaped once, outside the loop, and reused for every page.
  const std::string user = Esc(req.UserId);
  retrieveSigchainResponse out;
  // The page count is read from "NbPage" in any letter case only.
  MORVA_TRY(ForEachPage("retrieveSigchainApiResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    const std::string path = fmt::format("/api/sigchain/{}/?page={}{}&page_size={}", user, page, from, pageSize);
    MORVA_ASSIGN_OR_RETURN(auto answer, Call<retrieveSigchainApiResponse>(*api_, "GET", path, std::nullopt, 200,
                                                                          "retrieveSigchainApiResponse"));
    // The lambda fetches the page it is given and reports that page's NbPage and its block names
    // in PageSeen. out gathers the blocks across all calls.
    PageSeen seen{.NbPage = answer.NbPage};
    out.Blocks.reserve(out.Blocks.size() + answer.Results.size());
    for (auto& r : answer.Results) {
      // A block is named by its place in the chain.
      const sigchain::Transaction& t = r.Transaction.Transaction;
      // For example, a block at position 7 whose previous hash is "h" is named "7:h".
      seen.Ids.push_back(fmt::format("{}:{}", t.Position, t.PreviousHash));
      // t refers into r.Transaction, so the name has to be formatted before the block is moved
      // out.
      out.Blocks.push_back(std::move(r.Transaction));
    }
    return seen;
  }));
  return out;
}

Result<checkUsersResponse> tovanApiClient::checkUsers(const checkUsersRequest& req) {
  // Sent once per ten contacts of every refresh: written without a JSON tree.
  MORVA_ASSIGN_OR_RETURN(std::string body, checkUsersBody(req));
  // The hand-written body is moved into the optional the call takes, so it is not copied.
  return Call<checkUsersResponse>(*api_, "POST", "/api/sigchain/check_users/", std::optional<std::string>(std::move(body)),
                                  200, "checkUsersResponse");
}

}  // namespace morva::sdk
