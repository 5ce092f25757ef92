// JSON forms of blocks: declared member order on output, any order on input,
// absent kept apart from empty, wrong types refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/sigchain/sigchain.hpp"

namespace morva::sigchain {
namespace {

// Every field is set to a non-default value so that the encoded text shows each member and its
// place.
Block sampleBlock() {
  Block b;
  b.Transaction.Signer = {.User = "self", .DeviceId = "d1"};
  b.Transaction.Position = 3;
  b.Transaction.PreviousHash = "prev";
  b.Transaction.CreatedAt = 1700000000;
  b.Transaction.ExpireAt = 1857680000;
  b.Transaction.Operation.Type = "renewal";
  b.Transaction.Operation.Device = SigchainDevice{.Id = "d1", .EncryptionPublicKeyHash = "E", .SigningPublicKeyHash = "S"};
  b.Extras.PublicKeys = {"K"};
  b.Signature = {.Protocol = "2", .Hash = "h", .SignatureString = "c2ln"};
  return b;
}

// Plain encoding writes members in declaration order ("type" before "members"), unlike the sorted
// canonical form used for hashing.
TEST(BlockJSON, EncodesInDeclaredOrder) {
  auto text = EncodeBlock(sampleBlock());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"transaction":{"signer":{"user":"self","device_id":"d1"},"position":3,"previous_hash":"prev",)"
            R"("created_at":1700000000,"expire_at":1857680000,"operation":{"type":"renewal","device":{"id":"d1",)"
            R"("encryption_pubkey_hash":"E","signing_pubkey_hash":"S"}}},"extras":{"pubkeys":["K"]},)"
            R"("signature":{"protocol":"2","hash":"h","signature":"c2ln"}})");

  Block members;
  members.Transaction.Operation.Type = "members";
  // A members list that is present but empty is written as [], not dropped, and default extras
  // still write "pubkeys":[].
  members.Transaction.Operation.Members = std::vector<std::string>{};
  text = EncodeBlock(members);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("operation":{"type":"members","members":[]})"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("extras":{"pubkeys":[]})"), std::string::npos) << *text;

  Block invalid = sampleBlock();
  // A byte that cannot be valid UTF-8 makes encoding fail instead of producing broken JSON.
  invalid.Transaction.PreviousHash = "\xff";
  EXPECT_FALSE(EncodeBlock(invalid));
}

TEST(BlockJSON, RoundTripsAndEmbeds) {
  // The second block is default except for its member list, so the round trip also covers mostly
  // empty blocks.
  std::vector<Block> blocks = {sampleBlock(), Block{}};
  blocks[1].Transaction.Operation.Members = std::vector<std::string>{"u1", "u2"};
  auto text = EncodeBlocks(blocks);
  ASSERT_TRUE(text);
  auto back = DecodeBlocks(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, blocks);

  nlohmann::json record;
  // Storing the block as a nlohmann value inside another record, then reading that value back,
  // gives the same result as decoding from text.
  record["transaction_data"] = blocks[0];
  auto inner = BlockFromJSON(record["transaction_data"]);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, blocks[0]);

  Sigchain chain{blocks};
  // A whole chain is stored under the key "Blocks", and its last block is the final element.
  nlohmann::json stored = chain;
  ASSERT_TRUE(stored.contains("Blocks"));
  auto chainBack = SigchainFromJSON(stored);
  ASSERT_TRUE(chainBack);
  EXPECT_EQ(*chainBack, chain);
  EXPECT_EQ(chainBack->GetLastBlock()->Transaction.Operation.Members, blocks[1].Transaction.Operation.Members);
  // An empty chain has no last block, and "Blocks":null reads as an empty chain instead of an
  // error.
  EXPECT_FALSE(Sigchain{}.GetLastBlock());
  EXPECT_TRUE(SigchainFromJSON(nlohmann::json::parse(R"({"Blocks":null})"))->Blocks.empty());
}

TEST(BlockJSON, MemberOrderAndUnknownKeysDoNotChangeTheHash) {
  const std::string ordered =
      R"({"transaction":{"signer":{"user":"self","device_id":"d1"},"position":3,"previous_hash":"prev",)"
      R"("created_at":1700000000,"expire_at":1857680000,"operation":{"type":"renewal","device":{"id":"d1",)"
      R"("encryption_pubkey_hash":"E","signing_pubkey_hash":"S"}}},"extras":{"pubkeys":["K"]},)"
      R"("signature":{"protocol":"2","hash":"h","signature":"c2ln"}})";
  // Keys come in reverse and mixed order, with unknown keys at every level; all are skipped on
  // input.
  const std::string shuffled =
      R"({"signature":{"signature":"c2ln","x":1,"hash":"h","protocol":"2"},"extra_top":[1,2],)"
      R"("transaction":{"operation":{"device":{"signing_pubkey_hash":"S","id":"d1","note":null,)"
      R"("encryption_pubkey_hash":"E"},"type":"renewal","zz":{}},"expire_at":1857680000,"unknown":"u",)"
      R"("created_at":1700000000,"previous_hash":"prev","position":3,"signer":{"device_id":"d1","user":"self"}},)"
      R"("extras":{"pubkeys":["K"],"more":true}})";
  auto a = DecodeBlock(ordered);
  auto b = DecodeBlock(shuffled);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, sampleBlock());
  EXPECT_EQ(*a, *b);
  // The hash is computed from the decoded structure, not from the input text, so reordering or
  // unknown keys leave it unchanged.
  EXPECT_EQ(*a->Transaction.Hash(), *b->Transaction.Hash());
}

TEST(BlockJSON, AbsentPresentEmptyAndNull) {
  auto decodeOp = [](const std::string& op) {
    return DecodeBlock(R"({"transaction":{"operation":)" + op + "}}");
  };
  auto absent = decodeOp(R"({"type":"members"})");
  // Explicit nulls read the same as absent keys, while {} and [] read as present but empty values.
  auto nulls = decodeOp(R"({"type":"members","device":null,"members":null})");
  auto empty = decodeOp(R"({"type":"members","device":{},"members":[]})");
  ASSERT_TRUE(absent && nulls && empty);
  EXPECT_FALSE(absent->Transaction.Operation.Device);
  EXPECT_FALSE(absent->Transaction.Operation.Members);
  EXPECT_EQ(*absent, *nulls);
  ASSERT_TRUE(empty->Transaction.Operation.Device);
  EXPECT_EQ(*empty->Transaction.Operation.Device, SigchainDevice{});
  ASSERT_TRUE(empty->Transaction.Operation.Members);
  EXPECT_TRUE(empty->Transaction.Operation.Members->empty());
  // Present-but-empty device and members fields are hashed, so they produce a different hash from
  // absent ones.
  EXPECT_NE(*absent->Transaction.Hash(), *empty->Transaction.Hash());

  // Missing parts read as empty values; pubkeys is [] in any case.
  auto bare = DecodeBlock("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Block{});
  // Null or missing top-level parts decode to default values, and pubkeys:null re-encodes as [].
  auto nullParts = DecodeBlock(R"({"transaction":null,"extras":{"pubkeys":null},"signature":null})");
  ASSERT_TRUE(nullParts);
  EXPECT_EQ(*nullParts, Block{});
  EXPECT_NE(EncodeBlock(*nullParts)->find(R"("pubkeys":[])"), std::string::npos);
}

TEST(BlockJSON, DeepNestingIsRefusedWhileParsing) {
  // The input nests 100000 arrays; it is refused during parsing with the 256-level message, before
  // any block shape is checked.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto blocks = DecodeBlocks(deep);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().Text(), "sigchain JSON: nested deeper than 256 levels");
  // The depth limit also applies under an unknown key that would otherwise be skipped.
  EXPECT_FALSE(DecodeBlock(R"({"extras":{"other":)" + deep + "}}"));
}

TEST(BlockJSON, WrongTypesAreRefused) {
  // Integer fields accept only JSON integers: 1.0 and 1e3 are refused, as are 2^63 and the uint64
  // maximum, which do not fit in int64. Strings must be valid UTF-8, and an empty or truncated
  // text is refused.
  const std::string bad[] = {
      R"({"transaction":{"position":1.5}})",
      R"({"transaction":{"position":1.0}})",
      R"({"transaction":{"position":1e3}})",
      R"({"transaction":{"created_at":true}})",
      R"({"transaction":{"expire_at":"5"}})",
      R"({"transaction":{"position":9223372036854775808}})",
      R"({"transaction":{"position":18446744073709551615}})",
      R"({"transaction":{"previous_hash":5}})",
      R"({"transaction":{"signer":"self"}})",
      R"({"transaction":{"signer":{"user":1}}})",
      R"({"transaction":{"operation":{"type":["creation"]}}})",
      R"({"transaction":{"operation":{"device":[]}}})",
      R"({"transaction":{"operation":{"device":{"id":null,"signing_pubkey_hash":1}}}})",
      R"({"transaction":{"operation":{"members":"u1"}}})",
      R"({"transaction":{"operation":{"members":["u1",2]}}})",
      R"({"transaction":[]})",
      R"({"extras":{"pubkeys":{}}})",
      R"({"extras":[]})",
      R"({"signature":{"hash":0}})",
      R"([])",
      R"("block")",
      R"({"transaction":)",
      "{\"transaction\":{\"previous_hash\":\"\xff\"}}",
      "",
  };
  for (const auto& text : bad) {
    auto b = DecodeBlock(text);
    EXPECT_FALSE(b) << text;
  }
  // Decoding does not check ranges: a negative position and the int64 minimum are read as written.
  auto neg = DecodeBlock(R"({"transaction":{"position":-1,"created_at":-9223372036854775808}})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Transaction.Position, -1);
  EXPECT_EQ(neg->Transaction.CreatedAt, std::numeric_limits<std::int64_t>::min());

  // A list of blocks must be a JSON array or null, and each element must be an object; null gives
  // an empty list.
  EXPECT_FALSE(DecodeBlocks(R"({"a":1})"));
  EXPECT_FALSE(DecodeBlocks(R"([{}, 5])"));
  auto none = DecodeBlocks("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace morva::sigchain
