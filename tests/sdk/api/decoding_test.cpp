// How answers are read: members matched in any letter case, null and absent
// members, wrong JSON types refused, the look-alike keys of different
// records, public keys, times and blocks.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "asymkey/asymkey.hpp"

namespace morva::sdk::testing {
namespace {

// Every quirk check reads its body through this one wrapper, so each case sees exactly what
// DecodeAnswer gives a client answer: a value of type T, or an error whose text the cases print on
// failure; the second argument is a fixed label passed through unchanged.
template <class T>
Result<T> Decode(const std::string& body) {
  return DecodeAnswer<T>(body, "test");
}

// One named check; the loop at the end runs each under SCOPED_TRACE, so a failure names its case,
// and an ASSERT inside a check returns only from that lambda, letting the later cases still run.
struct QuirkCase {
  std::string name;
  std::function<void()> check;
};

// A whole block in the shape a chain entry carries: a transaction with signer, position 4, hashes,
// times and an operation, then extras and signature. Several cases embed it, and the block's own
// position 4 is what lets the first case tell it apart from the entry's position.
const std::string kTx = R"({"transaction":{"signer":{"user":"self","device_id":"d"},"position":4,"previous_hash":"p","created_at":1,"expire_at":2,"operation":{"type":"creation"}},"extras":{"pubkeys":[]},"signature":{"protocol":"2","hash":"h","signature":"s"}})";

TEST(Decoding, Quirks) {
  std::vector<QuirkCase> cases = {
      {"page members in any letter case",
       [] {
         // Every member name here is in a different letter case from the record's and still fills
         // it. The entry's own position 9 and the embedded block's position 4 land in different
         // fields: Results[0].Position is 9 while Results[0].Transaction.Transaction.Position is
         // 4.
         auto r = Decode<retrieveSigchainApiResponse>(R"({"STATUS":"ok","nbpage":3,"rEsUlTs":[{"TRANSACTION":)" + kTx +
                                                      R"(,"position":9,"HASH":"x"}]})");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Status, "ok");
         EXPECT_EQ(r->NbPage, 3);
         ASSERT_EQ(r->Results.size(), 1u);
         EXPECT_EQ(r->Results[0].Transaction.Transaction.Position, 4);
         EXPECT_EQ(r->Results[0].Position, 9);
         EXPECT_EQ(r->Results[0].Hash, "x");
       }},
      {"nb_page is not NbPage for chain and group pages",
       [] {
         // Letter case is ignored but the underscore is not, so "nb_page" never matches NbPage on
         // these three pages and NbPage stays 0. On the member page "NBPAGE" matches and gives 2,
         // while the "nb_page" 3 beside it is skipped.
         auto chain = Decode<retrieveSigchainApiResponse>(R"({"nb_page":3,"results":[]})");
         ASSERT_TRUE(chain);
         EXPECT_EQ(chain->NbPage, 0);
         auto devices = Decode<listGroupDevicesAPIResponse>(R"({"nb_page":3,"results":[]})");
         ASSERT_TRUE(devices);
         EXPECT_EQ(devices->NbPage, 0);
         auto members = Decode<listGroupMembersAPIResponse>(R"({"NBPAGE":2,"nb_page":3,"results":[]})");
         ASSERT_TRUE(members);
         EXPECT_EQ(members->NbPage, 2);
       }},
      {"but missing keys and the two-man-rule pages read nb_page only",
       [] {
         // The reverse rule: the missing-keys page takes 3 from "nb_page" and ignores "NbPage" 7,
         // and the two-man-rule page, given only "NbPage", leaves NbPage at 0.
         auto keys = Decode<missingMessageKeysApiResponse>(R"({"nb_page":3,"NbPage":7,"data":[]})");
         ASSERT_TRUE(keys);
         EXPECT_EQ(keys->NbPage, 3);
         auto tmr = Decode<listGroupTMRTemporaryKeysResponse>(R"({"NbPage":7,"results":[]})");
         ASSERT_TRUE(tmr);
         EXPECT_EQ(tmr->NbPage, 0);
       }},
      {"group member results keep their exact key",
       [] {
         // ... so an answer holding only "Results" has none.
         EXPECT_FALSE(Decode<listGroupMembersAPIResponse>(R"({"NbPage":1,"Results":[{"id":"u"}]})"));
         // The same body with the exact lowercase "results" decodes, so the failure above comes
         // from the key's spelling alone and not from the entry or the page count.
         EXPECT_TRUE(Decode<listGroupMembersAPIResponse>(R"({"NbPage":1,"results":[{"id":"u"}]})"));
       }},
      {"null and absent members the operation does not need read as empty",
       [] {
         // An unknown member with nested content is skipped, a null is_group reads as false, and
         // the absent last-hash member reads as an empty string; none of these fail the answer.
         auto r = Decode<searchResponse>(
             R"({"user":"u","keys":[],"is_group":null,"display_name":"n","unknown":{"deep":[1,2]}})");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->UserId, "u");
         EXPECT_TRUE(r->Keys.empty());
         EXPECT_EQ(r->SigchainLastHash, "");
         EXPECT_FALSE(r->IsGroup);
         EXPECT_EQ(r->DisplayName, "n");
         // A null map value is kept as an entry holding an empty optional rather than dropped, so
         // the map has two entries and "a" is present but empty.
         auto m = Decode<retrieveMultipleMessagesResponse>(R"({"results":{"a":null,"b":{"group":"g","token":{"token":"t"}}}})");
         ASSERT_TRUE(m);
         ASSERT_EQ(m->Results.size(), 2u);
         EXPECT_FALSE(m->Results.at("a").has_value());
         EXPECT_EQ(m->Results.at("b")->GroupId, "g");
         // Null array elements likewise keep their index: element 0 is an empty optional and
         // element 1 holds the record with id "k".
         auto t = Decode<retrieveTmrAccessesResponse>(R"({"tmr_mks":[null,{"id":"k","data":"d"}]})");
         ASSERT_TRUE(t);
         ASSERT_EQ(t->TmrAccesses.size(), 2u);
         EXPECT_FALSE(t->TmrAccesses[0].has_value());
         EXPECT_EQ(t->TmrAccesses[1]->Id, "k");
         // The body null is an answer without members.
         EXPECT_FALSE(Decode<statusResponse>("null"));
         // An empty users object is a valid answer, unlike the null body above.
         EXPECT_TRUE(Decode<checkUsersResponse>(R"({"users":{}})"));
       }},
      {"wrong JSON types fail the whole answer",
       [] {
         // A text member refuses every other JSON type: a number, a bool and an array each fail
         // the whole statusResponse.
         const std::vector<std::string> bad = {
             R"({"status":5})",          R"({"status":true})",       R"({"status":["x"]})",
         };
         for (const auto& b : bad) EXPECT_FALSE(Decode<statusResponse>(b)) << b;
         // Integer members take only JSON integers that fit in int64: 1.0 and 1e2 fail although
         // their values are whole, a quoted "2" fails, and 9223372036854775808 is INT64_MAX plus
         // one, so it fails while the INT64_MAX just below passes.
         const std::vector<std::string> badInts = {
             R"({"nb_page":1.0})", R"({"nb_page":1e2})", R"({"nb_page":true})", R"({"nb_page":"2"})",
             R"({"nb_page":9223372036854775808})", R"({"nb_page":-1.5})",
         };
         for (const auto& b : badInts) EXPECT_FALSE(Decode<missingMessageKeysApiResponse>(b)) << b;
         auto big = Decode<missingMessageKeysApiResponse>(R"({"nb_page":9223372036854775807,"data":[]})");
         ASSERT_TRUE(big);
         EXPECT_EQ(big->NbPage, INT64_MAX);
         // No sign check is made on page counts: -3 is read as it stands, so callers must not
         // assume NbPage is positive.
         auto neg = Decode<missingMessageKeysApiResponse>(R"({"nb_page":-3,"data":[]})");
         ASSERT_TRUE(neg);
         EXPECT_EQ(neg->NbPage, -3);
         // A bool member refuses 1 and "true", keys must be an array, and the users map must be an
         // object whose values are all texts; any one mismatch fails the answer.
         EXPECT_FALSE(Decode<searchResponse>(R"({"is_group":1})"));
         EXPECT_FALSE(Decode<searchResponse>(R"({"is_group":"true"})"));
         EXPECT_FALSE(Decode<searchResponse>(R"({"keys":{}})"));
         EXPECT_FALSE(Decode<checkUsersResponse>(R"({"users":["a"]})"));
         EXPECT_FALSE(Decode<checkUsersResponse>(R"({"users":{"a":1}})"));
         // The body itself must be one JSON object: an array, text that is not JSON and an empty
         // body all fail.
         EXPECT_FALSE(Decode<statusResponse>(R"(["status"])"));
         EXPECT_FALSE(Decode<statusResponse>("not json"));
         EXPECT_FALSE(Decode<statusResponse>(""));
       }},
      {"the failure names the record and the member",
       [] {
         // The member "status" of each item must be an integer, so the text "200" fails. The error
         // is a decoding error rather than one reported by the server (AsMorva is empty), and its
         // text gives the dotted path from the record down to the bad member and the expected and
         // found JSON kinds.
         auto r = Decode<AddKeysMultiStatusResponse>(R"({"status":{"u1":{"status":"200"}}})");
         ASSERT_FALSE(r);
         EXPECT_FALSE(r.error().AsMorva());
         EXPECT_NE(r.error().Text().find("status.u1.status"), std::string::npos) << r.error().Text();
         EXPECT_NE(r.error().Text().find("expected an integer, got string"), std::string::npos) << r.error().Text();
       }},
      {"two-man-rule item status is an integer, its error status a text",
       [] {
         // In this multi-status answer the item status is an integer while the nested error's
         // status is a text; a null item stays in the map as an empty optional, and the nested
         // tmr_key record is read with its own bool member.
         auto ok = Decode<AddTmrAccessesMultiStatusResponse>(
             R"({"status":{"a@b.co":{"status":201,"tmr_key":{"id":"k","acl_read":true}},"c@d.co":{"status":400,"error":{"status":"400","code":"BAD"}},"e@f.co":null}})");
         ASSERT_TRUE(ok) << ok.error().Text();
         EXPECT_EQ(ok->Status.at("a@b.co")->Status, 201);
         EXPECT_EQ(ok->Status.at("a@b.co")->TmrKey->Id, "k");
         EXPECT_TRUE(ok->Status.at("a@b.co")->TmrKey->AclRead);
         EXPECT_EQ(ok->Status.at("c@d.co")->Error->Status, "400");
         EXPECT_FALSE(ok->Status.at("e@f.co").has_value());
         // Each of the two types is enforced on its own: an item status of "201" fails, and so
         // does an error status of 400 written as a number.
         EXPECT_FALSE(Decode<AddTmrAccessesMultiStatusResponse>(R"({"status":{"a":{"status":"201"}}})"));
         EXPECT_FALSE(
             Decode<AddTmrAccessesMultiStatusResponse>(R"({"status":{"a":{"status":400,"error":{"status":400}}}})"));
       }},
      {"proxy_key_info versus proxy_key_infos",
       [] {
         // The single-message answer reads only "proxy_key_info"; when both keys are present it
         // takes that one, and when only the plural form is present ProxyKeyInfo stays empty. The
         // multiple-message answer reads only "proxy_key_infos", so the singular key leaves it
         // empty there.
         const std::string info = R"({"proxy_mk":{"proxy_message_id":"p"},"encrypted_proxy_message_key":{"token":"k"}})";
         const std::string head = R"({"owner":"o","token":[],)";
         auto one = Decode<retrieveMessageResponse>(head + R"("proxy_key_info":)" + info + R"(,"proxy_key_infos":)" + info + "}");
         ASSERT_TRUE(one);
         ASSERT_TRUE(one->ProxyKeyInfo.has_value());
         EXPECT_EQ(one->ProxyKeyInfo->ProxyMk->ProxyMessageId, "p");
         auto oneWrong = Decode<retrieveMessageResponse>(head + R"("proxy_key_infos":)" + info + "}");
         ASSERT_TRUE(oneWrong);
         EXPECT_FALSE(oneWrong->ProxyKeyInfo.has_value());
         auto many = Decode<retrieveMultipleMessagesResponse>(R"({"results":{"s":{"token":{"token":"t"},"proxy_key_info":)" + info + "}}}");
         ASSERT_TRUE(many);
         EXPECT_FALSE(many->Results.at("s")->ProxyKeyInfo.has_value());
         many = Decode<retrieveMultipleMessagesResponse>(R"({"results":{"s":{"token":{"token":"t"},"proxy_key_infos":)" + info + "}}}");
         ASSERT_TRUE(many);
         EXPECT_EQ(many->Results.at("s")->ProxyKeyInfo->ProxyMk->ProxyMessageId, "p");
       }},
      {"team_joined is an object in account creation, a text in push_jwt",
       [] {
         // The same member name has two shapes: account creation needs an object with an id and
         // refuses the text, while push_jwt needs the text and refuses the object. Its
         // connector_added member fills MorvaId from "tovanuser".
         auto created = Decode<createAccountResponse>(R"({"additional_jwt_status":{"status":"success","team_joined":{"id":"t"}}})");
         ASSERT_TRUE(created);
         EXPECT_EQ(created->AdditionalJWTStatus.TeamJoined.Id, "t");
         EXPECT_FALSE(Decode<createAccountResponse>(R"({"additional_jwt_status":{"team_joined":"t"}})"));
         auto pushed = Decode<pushJWTResponse>(R"({"status":"ok","team_joined":"t","connector_added":{"tovanuser":"u","type":"EM"}})");
         ASSERT_TRUE(pushed);
         EXPECT_EQ(pushed->TeamJoined, "t");
         EXPECT_EQ(pushed->ConnectorAdded.MorvaId, "u");
         EXPECT_FALSE(Decode<pushJWTResponse>(R"({"team_joined":{"id":"t"}})"));
       }},
      {"gtmrtk takes its id from status",
       [] {
         // The gtmrtk Id is filled from that record's "status" member, so "abc" wins and the "id"
         // member is skipped; the results array keeps its leading null as an empty optional.
         auto r = Decode<getGroupTMRTemporaryKeyResponse>(
             R"({"status":"ok","gtmrtk":{"status":"abc","id":"ignored","group_id":"g"},"results":[null,{"data":"d","group_device_key":{"key_expiration_date":5}}]})");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Gtmrtk->Id, "abc");
         EXPECT_EQ(r->Gtmrtk->GroupId, "g");
         ASSERT_EQ(r->Results.size(), 2u);
         EXPECT_EQ(r->Results[1]->GroupDeviceKey->KeyExpirationDate, 5);
       }},
      {"group device id: device_id on creation, deviceId on renewal",
       [] {
         // One body holding both spellings is read by both records, showing which key each takes:
         // creation gives "a" from device_id, renewal gives "b" from deviceId.
         const std::string body = R"({"group":{"device_id":"a","deviceId":"b","tovanuser":{"id":"u"}},"groupdevicekey":{}})";
         auto created = Decode<createGroupResponse>(body);
         auto renewed = Decode<renewGroupKeyResponse>(body);
         ASSERT_TRUE(created && renewed);
         EXPECT_EQ(created->Group.DeviceId, "a");
         EXPECT_EQ(renewed->Group.DeviceId, "b");
       }},
      {"times in RFC 3339",
       [] {
         // The +02:00 offset is applied: 12:34:56.789 local on 2024-02-29 is 10:34:56 UTC, and
         // 2024-02-29 00:00 UTC is 1709164800, plus 38096 seconds gives 1709202896; the .789
         // fraction becomes 789000000 ns. A null time reads as the zero time, while a number or
         // free text fails.
         auto r = Decode<GroupTMRTemporaryKey>(R"({"id":"t","created":"2024-02-29T12:34:56.789+02:00"})");
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Created.Unix(), 1709202896);
         EXPECT_EQ(r->Created.Nanosecond(), 789'000'000);
         EXPECT_TRUE(Decode<GroupTMRTemporaryKey>(R"({"id":"t","created":null})")->Created.IsZero());
         EXPECT_FALSE(Decode<GroupTMRTemporaryKey>(R"({"created":1709202896})"));
         EXPECT_FALSE(Decode<GroupTMRTemporaryKey>(R"({"created":"yesterday"})"));
       }},
      {"devices missing keys: any value, names used, hostile nesting refused",
       [] {
         // This map keeps any JSON value as it came, nested objects included and a null value as
         // its own entry, so both d1 and d2 are present and d1 can be indexed as a tree.
         auto r = Decode<devicesMissingKeysApiResponse>(R"({"devices_missing_keys":{"d1":{"n":[1]},"d2":null}})");
         ASSERT_TRUE(r);
         ASSERT_EQ(r->DevicesMissingKeys.size(), 2u);
         EXPECT_EQ(r->DevicesMissingKeys.at("d1")["n"][0], 1);
         // 200000 nested brackets, both inside a map value and as the whole body, must fail
         // decoding rather than be followed level by level.
         const std::string deep(200000, '[');
         EXPECT_FALSE(Decode<devicesMissingKeysApiResponse>(R"({"devices_missing_keys":{"d":)" + deep +
                                                            std::string(200000, ']') + "}}"));
         EXPECT_FALSE(Decode<statusResponse>(deep + std::string(200000, ']')));
       }},
      {"blocks are read whole and refused when malformed",
       [] {
         // A block is read as a full record: a transaction given as text fails, and so does a
         // wrong type deep inside it, such as a position written as "1".
         EXPECT_FALSE(Decode<retrieveSigchainApiResponse>(R"({"results":[{"transaction":"x"}]})"));
         EXPECT_FALSE(Decode<retrieveSigchainApiResponse>(
             R"({"results":[{"transaction":{"transaction":{"position":"1"}}}]})"));
       }},
  };
  // Runs every case in order; the trace label is popped when the scope ends at each pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// A fresh key's public half, written as base64 by ToB64, must decode into a key equal to it; a
// null signing key reads as an empty key, while base64 that is not a key, an empty text and a
// number all fail the answer.
TEST(Decoding, PublicKeysFromBase64SubjectPublicKeyInfo) {
  auto key = asymkey::Generate(1024);
  ASSERT_TRUE(key);
  const std::string b64 = key->Public().ToB64();
  auto r = Decode<searchResponse>(R"({"user":"u","keys":[{"id":"d","encryption_pub_key":")" + b64 +
                                  R"(","signing_pub_key":null,"state":"validated"}]})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Keys.size(), 1u);
  EXPECT_EQ(r->Keys[0].EncryptionPublicKey, key->Public());
  EXPECT_TRUE(r->Keys[0].SigningPublicKey.IsEmpty());
  EXPECT_FALSE(Decode<searchResponse>(R"({"keys":[{"encryption_pub_key":"bm90IGEga2V5"}]})"));
  EXPECT_FALSE(Decode<searchResponse>(R"({"keys":[{"encryption_pub_key":""}]})"));
  EXPECT_FALSE(Decode<serializedDevice>(R"({"signing_pub_key":12})"));

  // And written back as the same text.
  addDeviceRequest req{key->Public(), key->Public(), "n"};
  // Writing goes the other way with the same text: both keys come out as the exact b64 string, and
  // the members keep the order encryption key, signing key, device name.
  auto body = EncodeBodyOf([&] { return apiEncode(req); });
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"encryption_pub_key":")" + b64 + R"(","signing_pub_key":")" + b64 + R"(","device_name":"n"})");
}

// Both bodies fail inside EncodeBodyOf, so the error comes back as a failed Result before any
// request could be sent.
TEST(Encoding, UnwritableValuesFailBeforeSending) {
  // Text that is not UTF-8, and a time with a five-digit year.
  auto bad = EncodeBodyOf([] { return apiEncode(pushJWTRequest{"\xff\xfe"}); });
  EXPECT_FALSE(bad);
  createMessageRequest m;
  m.SelfDestructDate = Time::FromCivil(10000, 1, 1);
  EXPECT_FALSE(EncodeBodyOf([&] { return apiEncode(m); }));
}

// The session-creation body is written without the general writer: it must
// give the same bytes, and fail where the general writer fails.
TEST(Encoding, CreateMessageBodyMatchesTheGeneralWriter) {
  // The second token carries a quote, a backslash, a newline, a control byte and a non-ASCII
  // letter, with an empty Token, so the two writers' escaping is compared on each of them.
  const encryptedMessageKey token{.CreatedForKey = "dev-1", .CreatedForKeyHash = "aGFzaA==", .Token = "dG9rZW4="};
  const encryptedMessageKey oddToken{.CreatedForKey = "d\"\\\n\x01", .CreatedForKeyHash = "h\u00e9", .Token = ""};
  // The cases cover the default request, one token, every flag set with a repeated token list, a
  // set date and a rights map whose key needs escaping, and an empty rights map, which is present
  // rather than absent.
  const std::vector<createMessageRequest> cases = {
      {},
      {.MetaData = "plain", .Tokens = {token}},
      {.MetaData = "quote \" backslash \\ tab \t nul-free \x7f \u00e9\u4e2d \U0001F600",
       .AllowDownload = true,
       .NotForMe = true,
       .MultiStatus = true,
       .Tokens = {token, oddToken, token},
       .SelfDestructDate = Time::FromCivil(2030, 5, 6, 7, 8, 9),
       .Rights = std::map<std::string, RecipientRights>{{"u\"2", {true, false, true}}, {"u1", {false, true, false}}}},
      {.Tokens = {oddToken}, .Rights = std::map<std::string, RecipientRights>{}},
  };
  // For each request both writers must succeed and produce byte-for-byte the same body; the index
  // is printed so a failing case can be found.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto general = EncodeBodyOf([&] { return apiEncode(cases[i]); });
    auto direct = createMessageBody(cases[i]);
    ASSERT_TRUE(general) << i;
    ASSERT_TRUE(direct) << i << ": " << direct.error().Text();
    EXPECT_EQ(*direct, *general) << i;
  }
  // Each request puts one unwritable value in a different member (metadata, a token, a rights key,
  // the date), and both writers must refuse each one.
  const std::vector<createMessageRequest> unwritable = {
      {.MetaData = "\xff\xfe"},
      {.Tokens = {{.CreatedForKey = "ok", .CreatedForKeyHash = "ok", .Token = "\xc3"}}},
      {.Rights = std::map<std::string, RecipientRights>{{"\xe2\x82", {}}}},
      {.SelfDestructDate = Time::FromCivil(10000, 1, 1)},
  };
  for (std::size_t i = 0; i < unwritable.size(); ++i) {
    EXPECT_FALSE(EncodeBodyOf([&] { return apiEncode(unwritable[i]); })) << i;
    EXPECT_FALSE(createMessageBody(unwritable[i])) << i;
  }
}

// The users-check body too: the same bytes as the general writer, failing
// where it fails.
TEST(Encoding, CheckUsersBodyMatchesTheGeneralWriter) {
  // The lists cover none, one plain id, and ids that are empty, need escaping, hold control bytes
  // or reach beyond the basic plane.
  const std::vector<checkUsersRequest> cases = {
      {},
      {.Users = {"0b9f8c5e-2f4e-4a53-9d3e-1c2b3a4d5e6f"}},
      {.Users = {"a", "", "q\"b\\c", "tab\tnl\n\x01\x7f", "\u00e9\u4e2d \U0001F600", "z"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto general = EncodeBodyOf([&] { return apiEncode(cases[i]); });
    auto direct = checkUsersBody(cases[i]);
    ASSERT_TRUE(general) << i;
    ASSERT_TRUE(direct) << i << ": " << direct.error().Text();
    EXPECT_EQ(*direct, *general) << i;
  }
  // A bad entry after a good one must still fail both writers, so neither may emit the good part
  // and stop.
  for (const char* bad : {"\xff\xfe", "ok\xc3", "\xe2\x82"}) {
    const checkUsersRequest r{.Users = {"fine", bad}};
    EXPECT_FALSE(EncodeBodyOf([&] { return apiEncode(r); })) << bad;
    EXPECT_FALSE(checkUsersBody(r)) << bad;
  }
}

TEST(Encoding, MapsAreWrittenInKeyOrder) {
  // std::map keeps keys sorted, so "a\"" comes first as 'a' sorts before 'b' whatever follows it,
  // and the writer escapes the quote in the key; an empty map is written as "{}".
  const std::map<std::string, std::string> m{{"b", "2"}, {"a\"", "1"}, {"c", "3"}};
  auto body = EncodeBodyOf([&] { return apiEncode(m); });
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"a\"":"1","b":"2","c":"3"})");
  EXPECT_EQ(*EncodeBodyOf([] { return apiEncode(std::map<std::string, bool>{}); }), "{}");
}

// Uses the fake-server fixture so decoding is checked on answers that came through the client's
// request path.
class DecodingThroughClient : public ApiClientTest {};

// addKeyProxy gives an optional inside its Result: with proxy_message_key present the optional
// holds the record, and with only a status it is empty while the call still succeeds.
TEST_F(DecodingThroughClient, AddKeyProxyReturnsTheProxyMember) {
  AnswerAll(200, R"({"status":"ok","proxy_message_key":{"proxy_message_id":"p","acl_forward":true}})");
  auto r = client_->addKeyProxy({kSession, false, false, kGroup, "d", std::nullopt});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ProxyMessageId, "p");
  EXPECT_TRUE((*r)->AclForward);

  AnswerAll(200, R"({"status":"ok"})");
  r = client_->addKeyProxy({kSession, false, false, kGroup, "d", std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// From each connector entry only the owner (from tovanuser_id), type and value are kept; id and
// state are dropped, so the last two fields compare as empty, and an empty owner stays empty.
TEST_F(DecodingThroughClient, VerifyConnectorKeepsOwnerTypeAndValueOnly) {
  AnswerAll(200,
            R"({"results":[{"type":"EM","value":"a@b.co","id":"c1","state":"validated","tovanuser_id":"u1"},{"type":"AP","value":"x","tovanuser_id":""}]})");
  auto r = client_->verifyConnector({{{"EM", "a@b.co"}, {"AP", "x"}}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Results.size(), 2u);
  EXPECT_EQ(r->Results[0], (common_models::Connector{"u1", "EM", "a@b.co", "", ""}));
  EXPECT_EQ(r->Results[1], (common_models::Connector{"", "AP", "x", "", ""}));
}

// A 207 multi-status answer whose item status is 1.5 fails decoding; the error is not an API error
// (AsAPI is null) but carries a trace.
TEST_F(DecodingThroughClient, ABadAnswerIsAPlainErrorWithTrace) {
  AnswerAll(207, R"({"status":{"k":{"status":1.5}}})");
  addKeysRequest req;
  req.Id = kSession;
  req.MultiStatus = true;
  auto r = client_->addKey(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsAPI(), nullptr);
  EXPECT_TRUE(r.error().HasTrace());
}

// The two answers read without a tree must read exactly as the tree reader
// does (values, errors and their texts) on every input; the plain shapes the
// server sends must take the fast way.
struct FlatCase {
  // The answer text to read.
  std::string body;
  // Whether flatDecode is expected to take this body itself rather than leave it to the tree
  // reader.
  bool flat;  // read without the tree
};

// flatDecode on a spare probe reports whether the fast way took the body; then both DecodeAnswer
// and DecodeAnswerTree read it and must agree on success, on the values through the caller's
// comparison, and on failure on the exact error text.
template <class T, class Same>
void ExpectFlatReadsAsTree(const std::vector<FlatCase>& cases, Same same) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    T probe{};
    EXPECT_EQ(flatDecode(c.body, probe), c.flat);
    auto fast = DecodeAnswer<T>(c.body, "r");
    auto tree = DecodeAnswerTree<T>(c.body, "r");
    // On a mismatch the message prints the error of whichever reader failed: when tree succeeded
    // it is fast's, otherwise tree's.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << (tree ? fast.error().Text() : tree.error().Text());
    if (tree) {
      same(*fast, *tree);
    } else {
      EXPECT_EQ(fast.error().Text(), tree.error().Text());
    }
  }
}

TEST(FlatAnswers, UsersCheckReadsAsTheTreeReader) {
  // Flat reading covers only a users object of text values, with spacing and escapes allowed and a
  // repeated inner key taking its last value; a null or missing map, a non-text value, an empty
  // key, a nested value, an extra member, a repeated or differently cased top-level key, trailing
  // or cut-off text and any other top level all go to the tree reader.
  ExpectFlatReadsAsTree<checkUsersResponse>(
      {
          {R"({"users":{"b":"hb","a":"ha"}})", true},
          {R"({"users":{}})", true},
          {R"( {"users" : {"a":"1","a":"2"}} )", true},  // the last one wins
          {R"({"users":{"a":"\u00e9\"x"}})", true},
          {R"({"users":null})", false},
          {R"({})", false},
          {R"(null)", false},
          {R"({"users":{"a":null}})", false},
          {R"({"users":{"a":1}})", false},
          {R"({"users":{"":"x"}})", false},
          {R"({"users":["a"]})", false},
          {R"({"users":{"a":{"b":"c"}}})", false},
          {R"({"users":{"a":"1"},"more":[1,{"x":null}]})", false},
          {R"({"users":{"a":"1"},"users":{"b":"2"}})", false},
          {R"({"Users":{"a":"1"}})", false},
          {R"({"users":{"a":"1"}} x)", false},
          {R"({"users":{"a":"1")", false},
          {R"([])", false},
          {"", false},
      },
      [](const checkUsersResponse& a, const checkUsersResponse& b) { EXPECT_EQ(a.Users, b.Users); });
}

TEST(FlatAnswers, SessionCreationReadsAsTheTreeReader) {
  // Flat reading needs a text message and takes null for the optional lists and errors; a null
  // message, an error object even when empty, a wrong type, a repeated or unknown member, or a
  // nested list all go to the tree reader.
  ExpectFlatReadsAsTree<createMessageResponse>(
      {
          {R"({"message":"m","succeeded_created_for_key":["d1","d2"],"failed_created_for_key":[]})", true},
          {R"({"message":"m"})", true},
          {R"({"message":"m","failed_created_for_key":null,"add_key_serializer_errors":null})", true},
          {R"({"failed_created_for_key":["d3"],"message":""})", true},
          {R"({"message":null})", false},
          {R"({"succeeded_created_for_key":[]})", false},
          {R"({"message":"m","failed_created_for_key":[null]})", false},
          {R"({"message":"m","failed_created_for_key":"d"})", false},
          {R"({"message":"m","add_key_serializer_errors":{"tokens":["t"]}})", false},
          {R"({"message":"m","add_key_serializer_errors":{}})", false},
          {R"({"message":7})", false},
          {R"({"message":"m","message":"n"})", false},
          {R"({"message":"m","other":true})", false},
          {R"({"message":"m","succeeded_created_for_key":[["d"]]})", false},
      },
      [](const createMessageResponse& a, const createMessageResponse& b) {
        EXPECT_EQ(a.Message, b.Message);
        EXPECT_EQ(a.FailedCreatedForKey, b.FailedCreatedForKey);
        EXPECT_EQ(a.SucceededCreatedForKey, b.SucceededCreatedForKey);
        // The serializer errors are optional, so presence is compared first and their tokens only
        // when both have them.
        ASSERT_EQ(a.AddKeySerializerErrors.has_value(), b.AddKeySerializerErrors.has_value());
        if (a.AddKeySerializerErrors) {
          EXPECT_EQ(a.AddKeySerializerErrors->Tokens, b.AddKeySerializerErrors->Tokens);
        }
      });
}

// A chain page as the server sends it, with `block` as its one entry's
// transaction and `extra` added to the entry.
std::string ChainPage(const std::string& block, const std::string& extra = "") {
  // The extra text is inserted right after the entry's position and before its transaction, so it
  // must begin with a comma; an empty extra gives a plain entry.
  return R"({"status":"ok","NbPage":1,"results":[{"created":"2024-01-02T03:04:05Z","hash":"h","position":4)" + extra +
         R"(,"transaction":)" + block + "}]}";
}

TEST(FlatAnswers, ChainPageReadsAsTheTreeReader) {
  // A second block with a members operation, a negative created_at, a zero expire_at and a null
  // device, so flat reading is checked on a different operation shape.
  const std::string members =
      R"({"transaction":{"signer":{"user":"self","device_id":"g"},"position":1,"previous_hash":"p","created_at":-3,"expire_at":0,"operation":{"type":"members","members":["a","b"],"device":null}},"extras":{"pubkeys":["k1"]},"signature":{"protocol":"2","hash":"h","signature":"s"}})";
  // Flat cases include any letter case, nulls, unknown nested members, int64 limits, escapes, a
  // byte order mark and odd spacing; the tree reader gets repeated members (Hash after hash counts
  // as one), leading zeros, a lone minus, control or invalid bytes, out-of-range or non-integer
  // numbers, wrong types, and cut-off, trailing or deeply nested text.
  ExpectFlatReadsAsTree<retrieveSigchainApiResponse>(
      {
          {ChainPage(kTx), true},
          {ChainPage(members), true},
          {R"({"status":"ok","NbPage":0,"results":[]})", true},
          {R"({"Status":null,"nbpage":null,"RESULTS":[{"Transaction":{},"HASH":null,"Created":null}],"x":[{"y":[1,2.5,true,null]}]})", true},
          {ChainPage(R"({"transaction":null,"extras":null,"signature":null})"), true},
          {ChainPage(R"({"transaction":{"operation":{"device":{"id":"d"},"members":[]},"signer":null},"unknown":{"a":[{}]}})"), true},
          {ChainPage(R"({"transaction":{"position":9223372036854775807,"created_at":-9223372036854775808}})"), true},
          {ChainPage(kTx, R"(,"note":{"deep":[[["x"]]]})"), true},
          // Beyond plain JSON (escapes, other bytes, floats, long numbers,
          // a byte order mark) the parser's events are read the same way.
          {ChainPage(R"({"transaction":{"previous_hash":"a\"b\\c\u00e9\ud83d\ude00","operation":{"type":"\u006dembers","members":["\/x","caf)" "\xc3\xa9" R"("]}}})"), true},
          {ChainPage(kTx, R"(,"note":[1.5e3,-0.0,12345678901234567890,-0,0])"), true},
          {ChainPage(R"({"transaction":{"position":-1234567890123456789,"created_at":-0}})"), true},
          {"\xEF\xBB\xBF" + ChainPage(kTx), true},
          {ChainPage(kTx, " ,\t\"x\"\r\n:\n{ } "), true},
          // Where the tree reader fails or could read another member, the
          // tree reader is asked.
          {ChainPage(R"({"transaction":{"position":01}})"), false},
          {ChainPage(R"({"transaction":{"position":-}})"), false},
          {ChainPage(R"({"transaction":{"previous_hash":"a)" "\x01" R"("}})"), false},
          {ChainPage(R"({"transaction":{"previous_hash":"a)" "\xff" R"("}})"), false},
          {ChainPage(kTx, R"(,"Hash":"h2")"), false},
          {R"({"status":"ok","Status":"x","results":[]})", false},
          {ChainPage(R"({"transaction":{"position":1,"position":2}})"), false},
          {ChainPage(R"({"transaction":{},"transaction":{}})"), false},
          {ChainPage(R"({"transaction":{"position":9223372036854775808}})"), false},
          {ChainPage(R"({"transaction":{"position":1.0}})"), false},
          {ChainPage(R"({"transaction":{"position":"1"}})"), false},
          {ChainPage(R"({"transaction":{"previous_hash":1}})"), false},
          {ChainPage(R"({"transaction":{"operation":{"members":["a",null]}}})"), false},
          {ChainPage(R"({"transaction":{"operation":{"members":"a"}}})"), false},
          {ChainPage(R"({"transaction":{"operation":{"members":[["a"]]}}})"), false},
          {ChainPage(R"({"transaction":{"operation":{"device":"d"}}})"), false},
          {ChainPage(R"({"transaction":[]})"), false},
          {ChainPage(R"({"extras":{"pubkeys":[1]}})"), false},
          {ChainPage(R"({"signature":{"hash":true}})"), false},
          {ChainPage("null"), false},
          {ChainPage("[]"), false},
          {ChainPage(kTx, R"(,"created":"yesterday")"), false},
          {ChainPage(kTx, R"(,"position":"4")"), false},
          {R"({"status":"ok","NbPage":1,"results":[{"hash":"h"}]})", false},
          {R"({"status":"ok","NbPage":1,"results":[null]})", false},
          {R"({"status":"ok","NbPage":1,"results":null})", false},
          {R"({"status":"ok","NbPage":1})", false},
          {R"({"status":"ok","NbPage":"1","results":[]})", false},
          {R"({"status":"ok","NbPage":18446744073709551615,"results":[]})", false},
          {R"({"status":1,"results":[]})", false},
          {R"({"results":{}})", false},
          {R"(null)", false},
          {R"([])", false},
          {ChainPage(kTx) + "x", false},
          {ChainPage(kTx).substr(0, 80), false},
          {std::string(300, '[') + std::string(300, ']'), false},
      },
      [](const retrieveSigchainApiResponse& a, const retrieveSigchainApiResponse& b) {
        // Each entry is compared member by member, the block through its own equality, since the
        // page type is checked field by field.
        EXPECT_EQ(a.Status, b.Status);
        EXPECT_EQ(a.NbPage, b.NbPage);
        ASSERT_EQ(a.Results.size(), b.Results.size());
        for (std::size_t i = 0; i < a.Results.size(); ++i) {
          EXPECT_EQ(a.Results[i].Created, b.Results[i].Created);
          EXPECT_EQ(a.Results[i].Hash, b.Results[i].Hash);
          EXPECT_EQ(a.Results[i].Position, b.Results[i].Position);
          EXPECT_EQ(a.Results[i].Transaction, b.Results[i].Transaction);
        }
      });
}

TEST(ConcatNextBatch, MergesBatches) {
  // The first batch sets every kind of member, with s2 holding an empty list, so each merge rule
  // below starts from something.
  ConvertTmrAccessesResponse acc;
  acc.Status = "first";
  acc.Converted = {"a"};
  acc.Errored["e1"] = ConvertedError{400, {"C1", "i1"}};
  acc.Succeeded["s1"] = {"d1"};
  acc.Succeeded["s2"] = {};

  ConvertTmrAccessesResponse empty;
  empty.Status = "second";
  // An empty batch still replaces Status with its own, leaves the converted list and both maps as
  // they were, and returns the receiver itself for chaining.
  ConvertTmrAccessesResponse& same = acc.concatNextBatch(empty);
  EXPECT_EQ(&same, &acc);
  EXPECT_EQ(acc.Status, "second");
  EXPECT_EQ(acc.Converted, std::vector<std::string>{"a"});
  ASSERT_EQ(acc.Errored.size(), 1u);  // an empty Errored leaves ours as it was
  EXPECT_EQ(acc.Errored.at("e1")->Error.Code, "C1");

  ConvertTmrAccessesResponse batch;
  batch.Status = "third";
  batch.Converted = {"b", "c"};
  batch.Errored["e1"] = ConvertedError{409, {"C2", "i2"}};
  batch.Errored["e2"] = std::nullopt;
  batch.Succeeded["s1"] = {"d2", "d3"};
  batch.Succeeded["s2"] = {"d4"};
  batch.Succeeded["s3"] = {"d5"};
  // The converted list is appended in order, Errored takes every key of the later batch including
  // a null one, and Succeeded lists are appended per key, with a new key s3 added and the empty s2
  // gaining d4.
  acc.concatNextBatch(batch);
  EXPECT_EQ(acc.Status, "third");
  EXPECT_EQ(acc.Converted, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(acc.Errored.size(), 2u);
  EXPECT_EQ(acc.Errored.at("e1")->Status, 409);  // a later batch wins
  EXPECT_FALSE(acc.Errored.at("e2").has_value());
  EXPECT_EQ(acc.Succeeded.at("s1"), (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_EQ(acc.Succeeded.at("s2"), std::vector<std::string>{"d4"});
  EXPECT_EQ(acc.Succeeded.at("s3"), std::vector<std::string>{"d5"});
}

TEST(ForceLookups, CopiesWithBothFlagsAndLeavesTheReceiver) {
  addKeysRequest a;
  a.Id = kSession;
  a.MultiStatus = true;
  a.Rights[kUser] = {true, true, false};
  // forceLookups returns a copy with both lookup flags set and every other member copied, leaving
  // the receiver's flags unset.
  auto fa = a.forceLookups();
  EXPECT_TRUE(fa.LookupProxyKey && fa.LookupGroupKey);
  EXPECT_FALSE(a.LookupProxyKey || a.LookupGroupKey);
  EXPECT_EQ(fa.Id, a.Id);
  EXPECT_EQ(fa.Rights, a.Rights);

  addKeyProxyRequest p;
  p.LookupGroupKey = true;
  p.ProxyMessage = kGroup;
  // A flag already set on the receiver stays as it was there, while the copy has both set.
  auto fp = p.forceLookups();
  EXPECT_TRUE(fp.LookupProxyKey && fp.LookupGroupKey);
  EXPECT_FALSE(p.LookupProxyKey);
  EXPECT_EQ(fp.ProxyMessage, kGroup);

  revokeRecipientsRequest r;
  r.UserIds = {kUser};
  // The revoke request follows the same rule, its user list carried into the copy.
  auto fr = r.forceLookups();
  EXPECT_TRUE(fr.LookupProxyKey && fr.LookupGroupKey);
  EXPECT_FALSE(r.LookupProxyKey || r.LookupGroupKey);
  EXPECT_EQ(fr.UserIds, r.UserIds);

  addTmrAccessesRequest t;
  t.MessageId = kSession;
  // So does the two-man-rule access request, its message id copied.
  auto ft = t.forceLookups();
  EXPECT_TRUE(ft.LookupProxyKey && ft.LookupGroupKey);
  EXPECT_FALSE(t.LookupProxyKey || t.LookupGroupKey);
  EXPECT_EQ(ft.MessageId, kSession);
}

}  // namespace
}  // namespace morva::sdk::testing
