// Every endpoint of the client against the fake server: method, raw target
// with its query, per-call headers, the one accepted status, and the body
// members sent and left out.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace morva::sdk::testing {
namespace {

using Json = nlohmann::json;

// Collapses a Result of any value type to a plain Status: success drops the value, and failure
// forwards the same error, so every case's run can share one signature whatever the endpoint
// returns.
template <class T>
Status AsStatus(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// One endpoint expectation. run makes the call on the client, and method and target are compared
// with the recorded request exactly. The target includes the query string, so the order of query
// parameters is part of the expectation.
struct OpCase {
  std::string name;
  std::function<Status(tovanApiClientInterface&)> run;
  std::string method;
  std::string target;
  // The only status the call may accept. The first test answers with it, then answers with 201
  // when it is 200 and with 200 otherwise, and expects that second call to fail.
  int status;
  std::string bearer;  // "" = no AUTHORIZATION header expected
  // Top-level keys of the JSON request body that must exist, and keys that must not. Only
  // existence is checked, not values, and only when noBody is false.
  std::vector<std::string> present;
  std::vector<std::string> absent;
  // When true, the request body must be exactly the empty string, and present, absent and
  // exactBody are not looked at.
  bool noBody = false;
  // Compared byte for byte with the sent body, so the serializer's member order and spacing are
  // part of the expectation.
  std::string exactBody;  // when not empty, the whole body as sent
};

// Builds a small signed block for requests that carry sigchain data; the position is the only
// field that differs between callers.
sigchain::Block SampleBlock(std::int64_t position) {
  sigchain::Block b;
  b.Transaction.Position = position;
  b.Transaction.Signer = {"self", kDevice};
  b.Transaction.Operation.Type = "members";
  b.Transaction.Operation.Members = std::vector<std::string>{kUser};
  b.Signature = {"2", "hash", "sig"};
  return b;
}

// Builds the whole table anew on each call; the second test calls it twice, once to loop and once
// to count. The lambdas capture nothing and read the fixture constants directly.
std::vector<OpCase> AllOperations() {
  std::vector<OpCase> c;
  // std::string copies of the fixture constants, so that targets and expected bodies can be
  // assembled with + next to string literals.
  const std::string G = kGroup, U = kUser, D = kDevice, M = kSession, T = kTempKey, C = kConnector;

  // With no pre-validation token, the member must be left out of the body instead of being sent as
  // null.
  c.push_back({"addConnector", [](auto& api) { return AsStatus(api.addConnector({"EM", "a@b.co", std::nullopt})); },
               "POST", "/api/trustedconnector/add/", 200, "", {"type", "value"}, {"pre_validation"}});
  // With a token, the exact body fixes the nested object's member names: key id, nonce and token.
  c.push_back({"addConnector+token",
               [](auto& api) {
                 return AsStatus(api.addConnector({"AP", "x", utils::PreValidationToken{"k", "n", "t"}}));
               },
               "POST", "/api/trustedconnector/add/", 200, "", {"type", "value", "pre_validation"}, {}, false,
               R"({"type":"AP","value":"x","pre_validation":{"domain_validation_key_id":"k","nonce":"n","token":"t"}})"});
  // The two key fields are default-constructed, yet both key members must still be present in the
  // body.
  c.push_back({"addDevice", [](auto& api) { return AsStatus(api.addDevice({{}, {}, "laptop"})); }, "POST",
               "/api/device/add_device/", 200, "", {"encryption_pub_key", "signing_pub_key", "device_name"}, {}});
  // The group id goes only into the path and must not appear in the body. transaction_data_members
  // is never set here, yet it must be present, so the client produces it on its own.
  c.push_back({"addGroupMembers",
               [](auto& api) {
                 addGroupMembersRequest r;
                 r.GroupId = kGroup;
                 r.EditedTovanUsersDeviceMessages[kUser] = {emkAndId{kSession, {{kDevice, "h", "k"}}}};
                 r.AddedAdmins = {kUser};
                 return AsStatus(api.addGroupMembers(r));
               },
               "POST", "/api/group/" + G + "/members/", 200, "",
               {"edited_tovanusers_device_messages", "transaction_data_members", "added_admins"}, {"group_id"}});
  // LookupGroupKey true shows in the query as lookup_group_key=1, and the unset proxy flag as 0;
  // neither the flag nor the id is in the body. MultiStatus makes 207 the accepted status. Rights
  // {true,false,true} serialize as read true, forward false, revoke true.
  c.push_back({"addKey",
               [](auto& api) {
                 addKeysRequest r;
                 r.Id = kSession;
                 r.LookupGroupKey = true;
                 r.MultiStatus = true;
                 r.EncryptedMessageKeys = {{kDevice, "h", "t"}};
                 r.Rights[kUser] = {true, false, true};
                 return AsStatus(api.addKey(r));
               },
               "POST", "/api/message/" + M + "/add_key/?lookup_proxy_key=0&lookup_group_key=1", 207, "",
               {"multistatus", "tokens", "rights"}, {"id", "lookup_group_key"}, false,
               R"({"multistatus":true,"tokens":[{"created_for_key":")" + D +
                   R"(","created_for_key_hash":"h","token":"t"}],"rights":{")" + U +
                   R"(":{"read":true,"forward":false,"revoke":true}}})"});
  // Rights is unset here, so acl must be absent, while proxy_message and data carry the set
  // values.
  c.push_back({"addKeyProxy",
               [](auto& api) {
                 addKeyProxyRequest r;
                 r.Id = kSession;
                 r.LookupProxyKey = true;
                 r.ProxyMessage = kGroup;
                 r.Data = "sealed";
                 return AsStatus(api.addKeyProxy(r));
               },
               "POST", "/api/message/" + M + "/add_key_proxy/?lookup_proxy_key=1&lookup_group_key=0", 200, "",
               {"proxy_message", "data"}, {"acl"}});
  // Setting Rights to a default RecipientRights makes acl appear with all three flags false. The
  // unset ProxyMessage and Data are sent as empty strings, not left out.
  c.push_back({"addKeyProxy+acl",
               [](auto& api) {
                 addKeyProxyRequest r;
                 r.Id = kSession;
                 r.Rights = RecipientRights{};
                 return AsStatus(api.addKeyProxy(r));
               },
               "POST", "/api/message/" + M + "/add_key_proxy/?lookup_proxy_key=0&lookup_group_key=0", 200, "",
               {"proxy_message", "data", "acl"}, {}, false,
               R"({"proxy_message":"","data":"","acl":{"read":false,"forward":false,"revoke":false}})"});
  // The device id is only in the path. Each key element becomes message_id, created_for_key_hash
  // and token.
  c.push_back({"addMissingKeys",
               [](auto& api) { return AsStatus(api.addMissingKeys({kDevice, {{kSession, "h", "t"}}})); }, "POST",
               "/api/device/" + D + "/add_encrypted_message_keys/", 200, "", {"keys"}, {"device_id"}, false,
               R"({"keys":[{"message_id":")" + M + R"(","created_for_key_hash":"h","token":"t"}]})"});
  // The request pairs a block with an integrity flag; both must reach the body.
  c.push_back({"addSigChainTransaction",
               [](auto& api) { return AsStatus(api.addSigChainTransaction({SampleBlock(3), true})); }, "POST",
               "/api/sigchain/add_transaction/", 200, "", {"transaction_data", "integrity_check"}, {}});
  // The message id goes to the path and not the body. The query carries both lookup flags as 0,
  // and the accepted status is 207.
  c.push_back({"addTmrAccesses",
               [](auto& api) {
                 addTmrAccessesRequest r;
                 r.MessageId = kSession;
                 r.TmrKeys = {{"EM", "a@b.co", "t"}};
                 r.Rights["a@b.co"] = {true, true, true};
                 return AsStatus(api.addTmrAccesses(r));
               },
               "POST", "/api/message/" + M + "/add_key_tmr/?lookup_proxy_key=0&lookup_group_key=0", 207, "",
               {"tokens", "rights"}, {"message_id"}, false,
               R"({"tokens":[{"auth_factor_type":"EM","auth_factor_value":"a@b.co","token":"t"}],"rights":{"a@b.co":{"read":true,"forward":true,"revoke":true}}})"});
  // A single user id is sent as a one-element users array.
  c.push_back({"checkUsers", [](auto& api) { return AsStatus(api.checkUsers({{kUser}})); }, "POST",
               "/api/sigchain/check_users/", 200, "", {"users"}, {}, false, R"({"users":[")" + U + R"("]})"});
  // TmrJWT must travel only as the AUTHORIZATION value "Bearer " plus the token, never in the
  // body. Both the group id and the temporary key id are path segments.
  c.push_back({"convertGroupTMRTemporaryKey",
               [](auto& api) {
                 convertGroupTMRTemporaryKeyRequest r;
                 r.GroupId = kGroup;
                 r.TemporaryKeyId = kTempKey;
                 r.TmrJWT = "jwt.g.t";
                 r.DeleteOnConvert = true;
                 return AsStatus(api.convertGroupTMRTemporaryKey(r));
               },
               "POST", "/api/group/" + G + "/manage/" + T + "/convert/", 200, "Bearer jwt.g.t",
               {"delete_on_convert", "edited_tovanusers_device_messages", "transaction_data_members"},
               {"tmr_jwt", "group_id"}});
  // DeleteOnConvert is left unset and still serialized, as false. FullyConvertedTmrKeys is sent as
  // converted. Each device token uses created_for_key_id, not the created_for_key seen in other
  // bodies.
  c.push_back({"convertTmrAccesses",
               [](auto& api) {
                 convertTmrAccessesRequest r;
                 r.TmrJWT = "jwt.c.t";
                 r.FullyConvertedTmrKeys = {"k1"};
                 r.MessageTokens = {{"k1", {{kDevice, "h", "t"}}}};
                 return AsStatus(api.convertTmrAccesses(r));
               },
               "POST", "/api/tmr_keys/convert/", 200, "Bearer jwt.c.t",
               {"delete_on_convert", "converted", "message_tokens"}, {}, false,
               R"({"delete_on_convert":false,"converted":["k1"],"message_tokens":[{"tmr_key_id":"k1","device_tokens":[{"created_for_key_id":")" +
                   D + R"(","created_for_key_hash":"h","token":"t"}]}]})"});
  // Account creation accepts 201, not 200, and its five fields map in order to the five body
  // members.
  c.push_back({"createAccount", [](auto& api) { return AsStatus(api.createAccount({"e", "s", "n", "d", "j"})); },
               "POST", "/api/user/", 201, "", {}, {}, false,
               R"({"encryption_pub_key":"e","signing_pub_key":"s","display_name":"n","device_name":"d","additional_jwt":"j"})"});
  // The aggregate's positional fields map, in order, to the body members shown in the exact body,
  // from group_name through message_keys.
  c.push_back({"createGroup",
               [](auto& api) {
                 createGroupRequest r{"g", "e", "s", "ee", "es", {kUser}, {kUser}, {{kDevice, "h", "k"}}};
                 return AsStatus(api.createGroup(r));
               },
               "POST", "/api/group/", 200, "", {}, {}, false,
               R"({"group_name":"g","encrypt_pubkey":"e","signing_pubkey":"s","encrypted_encryption_privkey":"ee","encrypted_signing_privkey":"es","members":[")" +
                   U + R"("],"admins":[")" + U + R"("],"message_keys":[{"created_for_key":")" + D +
                   R"(","created_for_key_hash":"h","encrypted_message_key":"k"}]})"});
  // Only the group id and one encrypted key entry are set, yet all seven listed members must be in
  // the body, while the group id stays out of it.
  c.push_back({"createGroupTMRTemporaryKey",
               [](auto& api) {
                 createGroupTMRTemporaryKeyRequest r;
                 r.GroupId = kGroup;
                 r.EncGroupDeviceKeys["a"] = "b";
                 return AsStatus(api.createGroupTMRTemporaryKey(r));
               },
               "POST", "/api/group/" + G + "/twomenrule_temporary_keys/", 200, "",
               {"is_admin", "auth_factor_type", "auth_factor_value", "encrypted_symkey_roek",
                "encrypted_symkey_group", "symkey_signature", "data"},
               {"group_id"}});
  // A default request leaves out every optional member except rights, which is sent as null. The
  // accepted status is 201.
  c.push_back({"createMessage(empty)", [](auto& api) { return AsStatus(api.createMessage({})); }, "POST",
               "/api/message/", 201, "", {"rights"},
               {"meta_data", "allow_download", "not_for_me", "multistatus", "tokens", "date"}, false,
               R"({"rights":null})"});
  // Every optional member set. A date of 1700000000 seconds plus 500,000,000 nanoseconds is
  // written with the fraction as ".5", trailing zeros dropped. An empty rights map is sent as {},
  // unlike the null of the empty case.
  c.push_back({"createMessage(full)",
               [](auto& api) {
                 createMessageRequest r;
                 r.MetaData = "m";
                 r.AllowDownload = r.NotForMe = r.MultiStatus = true;
                 r.Tokens = {{kDevice, "h", "t"}};
                 r.SelfDestructDate = Time::FromUnix(1700000000, 500'000'000);
                 r.Rights = std::map<std::string, RecipientRights>{};
                 return AsStatus(api.createMessage(r));
               },
               "POST", "/api/message/", 201, "", {}, {}, false,
               R"({"meta_data":"m","allow_download":true,"not_for_me":true,"multistatus":true,"tokens":[{"created_for_key":")" +
                   D + R"(","created_for_key_hash":"h","token":"t"}],"date":"2023-11-14T22:13:20.5Z","rights":{}})"});
  // One of two DELETE calls; this one sends no body at all.
  c.push_back({"deleteGroupTMRTemporaryKey",
               [](auto& api) { return AsStatus(api.deleteGroupTMRTemporaryKey({kGroup, kTempKey})); }, "DELETE",
               "/api/group/" + G + "/manage/" + T + "/", 200, "", {}, {}, true});
  c.push_back({"devicesMissingKeys", [](auto& api) { return AsStatus(api.devicesMissingKeys({})); }, "GET",
               "/api/device/devices_missing_keys/", 200, "", {}, {}, true});
  // Takes no argument, yet it is a POST whose body is exactly an empty object.
  c.push_back({"getChallenge", [](auto& api) { return AsStatus(api.getChallenge()); }, "POST",
               "/api/user/create_challenge/", 200, "", {}, {}, false, "{}"});
  // The JWT becomes the bearer header, and the page number 2 is the only query parameter.
  c.push_back({"getGroupTMRTemporaryKey",
               [](auto& api) { return AsStatus(api.getGroupTMRTemporaryKey({kGroup, kTempKey, "jwt.x.y", 2})); },
               "GET", "/api/group/" + G + "/manage/" + T + "/convert/?page=2", 200, "Bearer jwt.x.y", {}, {}, true});
  c.push_back({"heartbeat", [](auto& api) { return AsStatus(api.heartbeat({})); }, "GET", "/api/user/heartbeat/",
               200, "", {}, {}, true});
  c.push_back({"initGroupSigchain",
               [](auto& api) { return AsStatus(api.initGroupSigchain({kGroup, SampleBlock(0), SampleBlock(1)})); },
               "POST", "/api/group/" + G + "/init_sigchain/", 200, "",
               {"transaction_data", "transaction_data_members"}, {"group_id"}});
  c.push_back({"listConnectors", [](auto& api) { return AsStatus(api.listConnectors({})); }, "GET",
               "/api/trustedconnector/list/", 200, "", {}, {}, true});
  // An empty after id leaves after_message out of the query; page=1 is always written.
  c.push_back({"listGroupDevices", [](auto& api) { return AsStatus(api.listGroupDevices({kGroup, ""})); }, "GET",
               "/api/group/" + G + "/groupdevices/?page=1", 200, "", {}, {}, true});
  // A non-empty after id is appended after the page as after_message.
  c.push_back({"listGroupDevices+after",
               [](auto& api) { return AsStatus(api.listGroupDevices({kGroup, kSession})); }, "GET",
               "/api/group/" + G + "/groupdevices/?page=1&after_message=" + M, 200, "", {}, {}, true});
  // A page size of 0 is sent as page_size=100.
  c.push_back({"listGroupMembers", [](auto& api) { return AsStatus(api.listGroupMembers({kGroup, 0})); }, "GET",
               "/api/group/" + G + "/members/?page=1&page_size=100", 200, "", {}, {}, true});
  // A non-zero page size, here 7, is sent as given.
  c.push_back({"listGroupMembers+size", [](auto& api) { return AsStatus(api.listGroupMembers({kGroup, 7})); },
               "GET", "/api/group/" + G + "/members/?page=1&page_size=7", 200, "", {}, {}, true});
  // The page number is passed through, and the false flag leaves full out.
  c.push_back({"listGroupTMRTemporaryKeys",
               [](auto& api) { return AsStatus(api.listGroupTMRTemporaryKeys({kGroup, 3, false})); }, "GET",
               "/api/group/" + G + "/twomenrule_temporary_keys/?page=3", 200, "", {}, {}, true});
  // A true flag adds full=true after the page.
  c.push_back({"listGroupTMRTemporaryKeys+full",
               [](auto& api) { return AsStatus(api.listGroupTMRTemporaryKeys({kGroup, 1, true})); }, "GET",
               "/api/group/" + G + "/twomenrule_temporary_keys/?page=1&full=true", 200, "", {}, {}, true});
  // An empty signing-key hash leaves signing_pubkey_hash out of the body. The device id is passed
  // as both device_id and key_id.
  c.push_back({"login", [](auto& api) { return AsStatus(api.login({kUser, kDevice, kDevice, "sig", ""})); }, "POST",
               "/api/user/login/", 200, "", {"uid", "device_id", "key_id", "signed_challenge"},
               {"signing_pubkey_hash"}});
  c.push_back({"login+hash", [](auto& api) { return AsStatus(api.login({kUser, kDevice, kDevice, "sig", "h"})); },
               "POST", "/api/user/login/", 200, "", {}, {}, false,
               R"({"uid":")" + U + R"(","device_id":")" + D + R"(","key_id":")" + D +
                   R"(","signed_challenge":"sig","signing_pubkey_hash":"h"})"});
  // With 0 in the second field the query still carries page=1. The boolean is always written, as
  // true here.
  c.push_back({"missingMessageKeys",
               [](auto& api) { return AsStatus(api.missingMessageKeys({kDevice, 0, true})); }, "GET",
               "/api/device/" + D + "/missing_encrypted_message_keys/?page=1&error_if_not_provisioned=true", 200, "",
               {}, {}, true});
  // The same call with false, which must be written as false rather than dropped.
  c.push_back({"missingMessageKeys(false)",
               [](auto& api) { return AsStatus(api.missingMessageKeys({kDevice, 0, false})); }, "GET",
               "/api/device/" + D + "/missing_encrypted_message_keys/?page=1&error_if_not_provisioned=false", 200,
               "", {}, {}, true});
  c.push_back({"pushJWT", [](auto& api) { return AsStatus(api.pushJWT({"a.b.c"})); }, "POST", "/api/user/push_jwt/",
               200, "", {}, {}, false, R"({"jwt":"a.b.c"})"});
  // Removal is a GET with the connector id in the path and no body.
  c.push_back({"removeConnector", [](auto& api) { return AsStatus(api.removeConnector({kConnector})); }, "GET",
               "/api/trustedconnector/" + C + "/remove/", 200, "", {}, {}, true});
  // A DELETE that, unlike the temporary-key delete, carries a body with the removed ids and the
  // block.
  c.push_back({"removeGroupMembers",
               [](auto& api) { return AsStatus(api.removeGroupMembers({kGroup, {kUser}, SampleBlock(4)})); },
               "DELETE", "/api/group/" + G + "/members/", 200, "", {"tovanusers_id", "transaction_data_members"},
               {"group_id"}});
  // One temporary key entry goes to group_tmr_keys_data. The group id is only in the path, and the
  // other key members must be present even though they are unset.
  c.push_back({"renewGroupKey",
               [](auto& api) {
                 renewGroupKeyRequest r;
                 r.GroupId = kGroup;
                 r.GroupTMRTemporaryKeys[kTempKey] = {"d", "s", "e"};
                 return AsStatus(api.renewGroupKey(r));
               },
               "POST", "/api/group/" + G + "/renew/", 200, "",
               {"transaction_data", "encrypt_pubkey", "signing_pubkey", "encrypted_encryption_privkey",
                "encrypted_signing_privkey", "message_keys", "group_tmr_keys_data"},
               {"group_id"}});
  // The block is sent under transaction, not transaction_data as in other calls.
  c.push_back({"renewKeys", [](auto& api) { return AsStatus(api.renewKeys({kDevice, "e", "s", SampleBlock(2)})); },
               "POST", "/api/device/" + D + "/renew/", 200, "", {"encryption_pub_key", "signing_pub_key", "transaction"},
               {"device_id"}});
  c.push_back({"retrieveConnector", [](auto& api) { return AsStatus(api.retrieveConnector({kConnector})); }, "GET",
               "/api/trustedconnector/" + C + "/", 200, "", {}, {}, true});
  // Both lookup flags true are written as 1 and 1 in a GET with no body.
  c.push_back({"retrieveMessage", [](auto& api) { return AsStatus(api.retrieveMessage({kSession, true, true})); },
               "GET", "/api/message/" + M + "/?lookup_proxy_key=1&lookup_group_key=1", 200, "", {}, {}, true});
  // The lookup flags go to the query and the ids under messages_ids; neither flag appears in the
  // body.
  c.push_back({"retrieveMultipleMessages",
               [](auto& api) { return AsStatus(api.retrieveMultipleMessages({{kSession}, false, true})); }, "POST",
               "/api/message/multiple_retrieve/?lookup_proxy_key=0&lookup_group_key=1", 200, "", {}, {}, false,
               R"({"messages_ids":[")" + M + R"("]})"});
  // Zero for both numbers gives page=1, no from, and page_size=100.
  c.push_back({"retrieveSigchain", [](auto& api) { return AsStatus(api.retrieveSigchain({kUser, 0, 0})); }, "GET",
               "/api/sigchain/" + U + "/?page=1&page_size=100", 200, "", {}, {}, true});
  // A non-zero start and page size add from=5 and page_size=10, in that order after the page.
  c.push_back({"retrieveSigchain+from", [](auto& api) { return AsStatus(api.retrieveSigchain({kUser, 5, 10})); },
               "GET", "/api/sigchain/" + U + "/?page=1&from=5&page_size=10", 200, "", {}, {}, true});
  // No filters: the query has only the page, and the JWT becomes the bearer header.
  c.push_back({"retrieveTmrAccesses",
               [](auto& api) { return AsStatus(api.retrieveTmrAccesses({"jwt.r.t", std::nullopt, 1})); }, "GET",
               "/api/tmr_keys/?page=1", 200, "Bearer jwt.r.t", {}, {}, true});
  // Only the non-empty filter field, the message id, is added to the query.
  c.push_back({"retrieveTmrAccesses+session",
               [](auto& api) {
                 return AsStatus(api.retrieveTmrAccesses({"jwt.r.t", TmrAccessesConvertFilters{kSession, "", ""}, 1}));
               },
               "GET", "/api/tmr_keys/?page=1&message_id=" + M, 200, "Bearer jwt.r.t", {}, {}, true});
  // Filters given as message, creator and key id are written in a different order: id,
  // created_by_id, then message_id.
  c.push_back({"retrieveTmrAccesses+all",
               [](auto& api) {
                 return AsStatus(
                     api.retrieveTmrAccesses({"jwt.r.t", TmrAccessesConvertFilters{kSession, kUser, kTempKey}, 2}));
               },
               "GET", "/api/tmr_keys/?page=2&id=" + T + "&created_by_id=" + U + "&message_id=" + M, 200,
               "Bearer jwt.r.t", {}, {}, true});
  // With only the message id set, the body is exactly an empty object and every optional member is
  // left out.
  c.push_back({"revokeRecipients(empty)",
               [](auto& api) {
                 revokeRecipientsRequest r;
                 r.MessageId = kSession;
                 return AsStatus(api.revokeRecipients(r));
               },
               "POST", "/api/message/" + M + "/revoke/?lookup_proxy_key=0&lookup_group_key=0", 200, "", {},
               {"user_ids", "proxy_mk_ids", "revoke"}, false, "{}"});
  // The second and third fields set the lookup flags, shown as 1 and 0 in the query. The last
  // three fields fill user_ids, proxy_mk_ids and revoke.
  c.push_back({"revokeRecipients(full)",
               [](auto& api) {
                 revokeRecipientsRequest r{kSession, true, false, {kUser}, {kGroup}, "others"};
                 return AsStatus(api.revokeRecipients(r));
               },
               "POST", "/api/message/" + M + "/revoke/?lookup_proxy_key=1&lookup_group_key=0", 200, "", {}, {}, false,
               R"({"user_ids":[")" + U + R"("],"proxy_mk_ids":[")" + G + R"("],"revoke":"others"})"});
  c.push_back({"search", [](auto& api) { return AsStatus(api.search({"TQ", kUser})); }, "POST", "/api/user/search/",
               200, "", {}, {}, false, R"({"type":"TQ","value":")" + U + R"("})"});
  // An empty group id leaves group_id out of the query.
  c.push_back({"searchGroupTMRTemporaryKeys",
               [](auto& api) { return AsStatus(api.searchGroupTMRTemporaryKeys({"", "jwt.s.t", 1})); }, "GET",
               "/api/group/twomenrule_temporary_keys_search/?page=1", 200, "Bearer jwt.s.t", {}, {}, true});
  // A group id is appended after the page.
  c.push_back({"searchGroupTMRTemporaryKeys+group",
               [](auto& api) { return AsStatus(api.searchGroupTMRTemporaryKeys({kGroup, "jwt.s.t", 4})); }, "GET",
               "/api/group/twomenrule_temporary_keys_search/?page=4&group_id=" + G, 200, "Bearer jwt.s.t", {}, {},
               true});
  // The only PATCH. Each pair becomes a member record with tovanuser_id and is_admin.
  c.push_back({"setGroupAdmins",
               [](auto& api) { return AsStatus(api.setGroupAdmins({kGroup, {{kUser, true}}})); }, "PATCH",
               "/api/group/" + G + "/members/", 200, "", {}, {}, false,
               R"({"members":[{"tovanuser_id":")" + U + R"(","is_admin":true}]})"});
  // The challenge string is sent under data.
  c.push_back({"validateConnector",
               [](auto& api) { return AsStatus(api.validateConnector({kConnector, "challenge"})); }, "POST",
               "/api/trustedconnector/" + C + "/validate/", 200, "", {}, {}, false, R"({"data":"challenge"})"});
  // The device id is only in the path, and the block is sent as transaction_data.
  c.push_back({"validateDevice",
               [](auto& api) { return AsStatus(api.validateDevice({kDevice, SampleBlock(1)})); }, "POST",
               "/api/device/" + D + "/validate_pending_device/", 200, "", {"transaction_data"}, {"device_id"}});
  // Each type/value pair becomes one element of connectors, in the given order.
  c.push_back({"verifyConnector",
               [](auto& api) { return AsStatus(api.verifyConnector({{{"EM", "a@b.co"}, {"AP", "x"}}})); }, "POST",
               "/api/trustedconnector/verify/", 200, "", {}, {}, false,
               R"({"connectors":[{"type":"EM","value":"a@b.co"},{"type":"AP","value":"x"}]})"});
  return c;
}

// The smallest well-shaped answer of each endpoint: every member in it is one
// the operation needs (an endpoint missing here needs none).
std::string MinimalAnswer(const std::string& op) {
  // Cuts the name at the first '+' or '('. Variants such as "addKey+token" or
  // "createMessage(full)" then share their base's answer. A name with neither character makes
  // find_first_of return npos, and substr then keeps the whole name.
  const std::string name = op.substr(0, op.find_first_of("+("));
  // Built once on the first call and keyed by base name; a lookup is exact, so the base names of
  // the table must match these keys.
  static const std::map<std::string, std::string> answers = {
      {"addConnector", R"({"connector_data":{}})"},
      {"addDevice", R"({"device_id":"d"})"},
      {"addGroupMembers", R"({"status":"ok"})"},
      {"addKey", R"({"status":{"k":{"status":200}}})"},
      {"addKeyProxy", R"({"status":"ok"})"},
      {"addMissingKeys", R"({"success":[]})"},
      {"addSigChainTransaction", R"({"status":"ok"})"},
      {"addTmrAccesses", R"({"status":{"f":{"status":200}}})"},
      {"checkUsers", R"({"users":{}})"},
      {"convertGroupTMRTemporaryKey", R"({"status":"ok"})"},
      {"convertTmrAccesses", R"({"status":"ok"})"},
      {"createAccount", R"({"additional_jwt_status":{"status":"success"}})"},
      {"createGroup",
       R"({"group":{"device_id":"d","tovanuser":{"id":"u"}},"groupdevicekey":{}})"},
      {"createGroupTMRTemporaryKey", R"({"id":"t"})"},
      {"createMessage", R"({"message":"m"})"},
      {"deleteGroupTMRTemporaryKey", R"({"status":"ok"})"},
      {"devicesMissingKeys", R"({"devices_missing_keys":{}})"},
      {"getChallenge", R"({"next_chall":"c"})"},
      {"heartbeat", R"({"status":"ok"})"},
      {"initGroupSigchain", R"({"status":"ok"})"},
      {"listConnectors", R"({"connectors":[]})"},
      {"listGroupDevices", R"({"Results":[]})"},
      {"listGroupMembers", R"({"results":[]})"},
      {"listGroupTMRTemporaryKeys", R"({"results":[]})"},
      {"login", R"({"status":"ok"})"},
      {"missingMessageKeys", R"({"data":[]})"},
      {"pushJWT", R"({"status":"ok"})"},
      {"removeConnector", R"({"connector_data":{}})"},
      {"removeGroupMembers", R"({"status":"ok"})"},
      {"renewGroupKey", R"({"groupdevicekey":{}})"},
      {"renewKeys", R"({"status":"ok"})"},
      {"retrieveConnector", R"({"connector_data":{}})"},
      {"retrieveMessage", R"({"token":[{"token":"t"}]})"},
      {"retrieveMultipleMessages", R"({"results":{}})"},
      {"retrieveSigchain", R"({"Results":[]})"},
      {"retrieveTmrAccesses", R"({"tmr_mks":[{"id":"a","data":"d"}]})"},
      {"revokeRecipients", R"({"user_ids":{},"proxy_mk_ids":{}})"},
      {"search", R"({"user":"u","keys":[{"id":"d"}]})"},
      {"searchGroupTMRTemporaryKeys", R"({"results":[{"id":"t"}]})"},
      {"setGroupAdmins", R"({"status":"ok"})"},
      {"validateConnector", R"({"connector_data":{}})"},
      {"validateDevice", R"({"status":"ok"})"},
      {"verifyConnector", R"({"results":[{"type":"EM","value":"v"}]})"},
  };
  auto it = answers.find(name);
  // A name with no entry gets "{}", an answer that needs nothing; the second test relies on
  // exactly one operation falling here.
  return it != answers.end() ? it->second : "{}";
}

// Every way to take one needed member out of an answer: each member removed
// or made null, at the top level and inside the first element of an array,
// the first member of a map or a nested record.
std::vector<std::pair<std::string, Json>> WithoutOneMember(const Json& answer) {
  // Collects name/answer pairs, each a full copy of the answer with one change. It recurses one
  // nesting level at a time, so a deeper record yields entries such as "status.k: no status".
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    // Two fresh copies for each member: one without the key, one keeping the key with a null
    // value.
    Json removed = answer, nulled = answer;
    removed.erase(it.key());
    nulled[it.key()] = nullptr;
    out.emplace_back("no " + it.key(), removed);
    out.emplace_back(it.key() + " null", nulled);
    // One level down: a nested record, the first element of a list, or the
    // first entry of a map of records.
    const Json& value = it.value();
    const Json* inner = nullptr;
    std::string where = it.key();
    // A non-empty array is entered through its first element, e.g. tokens[0] for
    // {"token":[{"token":"t"}]}. An empty array such as "connectors":[] yields only the two
    // top-level variants.
    if (value.is_array() && !value.empty()) {
      inner = &value[0];
      where += "[0]";
    } else if (value.is_object() && !value.empty() && value.begin()->is_object()) {
      // An object whose first value is itself an object is treated as a map of records and entered
      // through that first entry. nlohmann::json keeps keys sorted by default, so "first" means
      // the smallest key.
      inner = &value.begin().value();
      where += "." + value.begin().key();
    } else if (value.is_object()) {
      // Any other object, empty ones included, is treated as a nested record and entered whole.
      // For {"group":{"device_id":"d","tovanuser":{"id":"u"}}} the first value is a string, so
      // group is recursed as a record and yields "group: tovanuser: no id".
      inner = &value;
    }
    // Scalars, and arrays whose first element is not an object, have nothing below them to change.
    if (inner == nullptr || !inner->is_object()) continue;
    for (auto& [what, changed] : WithoutOneMember(*inner)) {
      Json whole = answer;
      // Picks the same place inside the fresh copy that the three branches above chose, so the
      // changed inner value replaces exactly what was taken out.
      Json& slot = value.is_array() ? whole[it.key()][0]
                   : inner == &value ? whole[it.key()]
                                     : whole[it.key()][value.begin().key()];
      slot = changed;
      out.emplace_back(where + ": " + what, whole);
    }
  }
  return out;
}

// Gives the tests a fixture name of their own on top of the shared client fixture.
class Operations : public ApiClientTest {};

TEST_F(Operations, EveryEndpointSendsItsRequestAndAcceptsOneStatus) {
  // Base names of the cases, with variants merged, counted at the end against the number of
  // endpoints.
  std::set<std::string> covered;
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    covered.insert(op.name.substr(0, op.name.find_first_of("+(")));

    // The accepted status: exactly one request, as described.
    server_.journal().Clear();
    // Answers with the case's status and its minimal well-formed body, so the call can only fail
    // on what it sent or on the status.
    AnswerAll(op.status, MinimalAnswer(op.name));
    auto st = op.run(*client_);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(Sent(), 1u);
    auto req = Last();
    EXPECT_EQ(req.Method, op.method);
    EXPECT_EQ(req.Target, op.target);
    // Expects no AUTHORIZATION value at all, or exactly one equal to the bearer string; two
    // headers with the same value would fail.
    auto auth = req.HeaderValues("AUTHORIZATION");
    if (op.bearer.empty()) {
      EXPECT_TRUE(auth.empty());
    } else {
      EXPECT_EQ(auth, std::vector<std::string>{op.bearer});
    }
    if (op.noBody) {
      EXPECT_EQ(req.Body, "");
    } else {
      // Parsing without exceptions returns a discarded value on malformed input, which then fails
      // the is_object assertion.
      Json body = Json::parse(req.Body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << req.Body;
      for (const auto& k : op.present) EXPECT_TRUE(body.contains(k)) << "missing " << k << " in " << req.Body;
      for (const auto& k : op.absent) EXPECT_FALSE(body.contains(k)) << "unexpected " << k << " in " << req.Body;
      if (!op.exactBody.empty()) {
        EXPECT_EQ(req.Body, op.exactBody);
      }
    }

    // Any other status, even another 2xx, is the server error.
    const int other = op.status == 200 ? 201 : 200;
    AnswerAll(other, "{}");
    st = op.run(*client_);
    ASSERT_FALSE(st.has_value());
    // A rejected status must come back as an API error with that status and a trace, not as a
    // decoding error.
    const utils::APIError* api = st.error().AsAPI();
    ASSERT_NE(api, nullptr) << st.error().Text();
    EXPECT_EQ(api->Status, other);
    EXPECT_TRUE(st.error().HasTrace());
  }
  // 44 endpoints; clear and isAuthenticated make no request.
  EXPECT_EQ(covered.size(), 44u);
}

// A 200 answer of another shape is not an empty success: an answer without a
// member the operation needs (absent or null, or the whole body of another
// shape) cannot be read, and fails as the answer's decoding error.
TEST_F(Operations, AnswersWithoutTheNeededMembersCannotBeRead) {
  // Counts operations whose minimal answer has at least one member; those are the only ones that
  // can be given a malformed answer.
  std::size_t needing = 0;
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    const Json minimal = Json::parse(MinimalAnswer(op.name));
    // Every single-member removal or nulling of the minimal answer, each of which must make the
    // call fail.
    std::vector<std::pair<std::string, Json>> wrong = WithoutOneMember(minimal);
    if (!minimal.empty()) {
      ++needing;
      // Whole-body variants, only for answers that need something: an object with none of the
      // needed members, and a JSON null body.
      wrong.emplace_back("another shape", Json{{"unexpected", true}});
      wrong.emplace_back("body null", nullptr);
    }
    for (const auto& [what, answer] : wrong) {
      SCOPED_TRACE(what);
      // Sent with the accepted status, so a failure here comes from reading the body and not from
      // the status check.
      AnswerAll(op.status, answer.dump());
      auto st = op.run(*client_);
      ASSERT_FALSE(st.has_value()) << answer.dump();
      // The failure must not be an API error, and its text must contain "cannot decode".
      EXPECT_EQ(st.error().AsAPI(), nullptr) << st.error().Text();
      EXPECT_TRUE(st.error().Text().find("cannot decode") != std::string::npos) << st.error().Text();
    }
    // Members the operation does not need may be missing.
    AnswerAll(op.status, Json{{"unexpected", true}}.dump());
    if (minimal.empty()) {
      EXPECT_TRUE(op.run(*client_).has_value());
    }
  }
  // All but the conversion fetch: a missing "gtmrtk" is that operation's own
  // refusal ("GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"), not a decoding error.
  EXPECT_EQ(needing, AllOperations().size() - 1);
}

TEST_F(Operations, ServerErrorsKeepStatusAndCode) {
  // A 423 answer whose body carries an error code, an id and a detail.
  AnswerAll(423, R"({"error_code":"LOCKED","error_id":"e1","detail":"busy"})");
  auto r = client_->addSigChainTransaction({SampleBlock(1), false});
  ASSERT_FALSE(r);
  // Is matches on the status and code given; the id is checked separately through AsAPI.
  EXPECT_TRUE(r.error().Is(utils::APIError{.Status = 423, .Code = "LOCKED"}));
  EXPECT_EQ(r.error().AsAPI()->Id, "e1");
}

TEST_F(Operations, SessionHelpers) {
  EXPECT_FALSE(client_->isAuthenticated());
  // The server hands out a session id header on its own.
  AnswerAll(200, R"({"status":"ok"})", {{"X-HDR-Session-Id", "sid"}});
  ASSERT_TRUE(client_->heartbeat({}));
  EXPECT_FALSE(client_->isAuthenticated());  // a session id alone is not a session
  // A CSRF token arrives in a separate answer; only once both are held does the client count as
  // authenticated.
  AnswerAll(200, R"({"status":"ok"})", {{"X-HDR-CSRF-Token", "csrf"}});
  ASSERT_TRUE(client_->heartbeat({}));
  EXPECT_TRUE(client_->isAuthenticated());
  // Later requests echo the session id under its own header name and the CSRF token under
  // X-CSRFToken, a different name from the one it arrived under.
  ASSERT_TRUE(client_->heartbeat({}));
  EXPECT_EQ(Last().Header("X-HDR-Session-Id"), "sid");
  EXPECT_EQ(Last().Header("X-CSRFToken"), "csrf");

  // clear drops both values, so the next request carries neither header.
  client_->clear();
  EXPECT_FALSE(client_->isAuthenticated());
  AnswerAll(200, R"({"status":"ok"})");
  ASSERT_TRUE(client_->heartbeat({}));
  EXPECT_FALSE(Last().Header("X-HDR-Session-Id").has_value());
  EXPECT_FALSE(Last().Header("X-CSRFToken").has_value());
}

}  // namespace
}  // namespace morva::sdk::testing
