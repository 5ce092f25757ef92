// Server answer bodies from arbitrary bytes: the first byte picks an answer
// record, the rest is the body. Reading must end in a value or a plain error;
// no exception may leave the readers (they are called here without the
// catch-all that DecodeAnswer wraps around them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/api/api_connectors.hpp"
#include "sdk/api/api_devices.hpp"
#include "sdk/api/api_group_tmr.hpp"
#include "sdk/api/api_groups.hpp"
#include "sdk/api/api_json.hpp"
#include "sdk/api/api_messages.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/api/api_tmr.hpp"
#include "sdk/api/api_users.hpp"
#include "startup/startup.hpp"

namespace {

using namespace morva;
using namespace morva::sdk;

// The answers read without a tree when plain must hold what the tree gives.
bool same(const checkUsersResponse& a, const checkUsersResponse& b) { return a.Users == b.Users; }
bool same(const retrieveSigchainApiResponse& a, const retrieveSigchainApiResponse& b) {
  if (a.Status != b.Status || a.NbPage != b.NbPage || a.Results.size() != b.Results.size()) return false;
  for (std::size_t i = 0; i < a.Results.size(); ++i) {
    const wrappedBlock& x = a.Results[i];
    const wrappedBlock& y = b.Results[i];
    if (x.Created != y.Created || x.Hash != y.Hash || x.Position != y.Position || x.Transaction != y.Transaction) {
      return false;
    }
  }
  return true;
}
bool same(const createMessageResponse& a, const createMessageResponse& b) {
  return a.Message == b.Message && a.FailedCreatedForKey == b.FailedCreatedForKey &&
         a.SucceededCreatedForKey == b.SucceededCreatedForKey && !a.AddKeySerializerErrors &&
         !b.AddKeySerializerErrors;
}

template <class T>
void flatAs(std::string_view body) {
  T flat{};
  if (!flatDecode(body, flat)) return;
  auto tree = DecodeAnswerTree<T>(body, "fuzz");
  if (!tree || !same(flat, *tree)) std::abort();
}

template <class T>
void decodeAs(std::string_view body) {
  auto json = ParseAnswer(body, "fuzz");
  if (!json) return;
  T out{};
  const bool read = apiDecode(*json, out).has_value();
  // The public entry point must give the same answer as the reader.
  if (DecodeAnswer<T>(body, "fuzz").has_value() != read) std::abort();
  if constexpr (FlatDecodable<T>) flatAs<T>(body);
}

using Decoder = void (*)(std::string_view);

constexpr Decoder kDecoders[] = {
    decodeAs<retrieveSigchainApiResponse>,
    decodeAs<searchResponse>,
    decodeAs<checkUsersResponse>,
    decodeAs<createAccountResponse>,
    decodeAs<pushJWTResponse>,
    decodeAs<getChallengeResponse>,
    decodeAs<retrieveMessageResponse>,
    decodeAs<retrieveMultipleMessagesResponse>,
    decodeAs<createMessageResponse>,
    decodeAs<AddKeysMultiStatusResponse>,
    decodeAs<addKeyProxyResponse>,
    decodeAs<RevokeRecipientsResponse>,
    decodeAs<devicesMissingKeysApiResponse>,
    decodeAs<missingMessageKeysApiResponse>,
    decodeAs<addMissingKeysResponse>,
    decodeAs<renewKeysResponse>,
    decodeAs<addDeviceResponse>,
    decodeAs<validateDeviceResponse>,
    decodeAs<createGroupResponse>,
    decodeAs<listGroupDevicesAPIResponse>,
    decodeAs<listGroupMembersAPIResponse>,
    decodeAs<renewGroupKeyResponse>,
    decodeAs<listConnectorsResponse>,
    decodeAs<apiVerifyConnectorResponse>,
    decodeAs<addConnectorResponse>,
    decodeAs<validateConnectorResponse>,
    decodeAs<retrieveTmrAccessesResponse>,
    decodeAs<AddTmrAccessesMultiStatusResponse>,
    decodeAs<ConvertTmrAccessesResponse>,
    decodeAs<listGroupTMRTemporaryKeysResponse>,
    decodeAs<getGroupTMRTemporaryKeyResponse>,
    decodeAs<TovanError>,
    decodeAs<statusResponse>,
};
constexpr std::size_t kDecoderCount = sizeof(kDecoders) / sizeof(kDecoders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::EnsureStarted();
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % kDecoderCount](body);
  return 0;
}
