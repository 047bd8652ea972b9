/*
 * Checks the signing of exchange actions stage by stage, against vectors read from JSON files and
 * against small examples written out by hand. An action is packed as MessagePack, hashed together
 * with the nonce, vault and expiry, wrapped in a typed-data payload and signed. Each stage is
 * compared on its own, so the first mismatch shows where a change broke the chain. Field order and
 * integer width are part of the hashed bytes, which is why even the JSON written back has to match
 * exactly.
 */
#include "venue/signing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "core/json.hpp"

namespace hl::venue {
namespace {

// The action stays raw JSON, because its record type is known only after its type member has been
// read.
struct SigningVector {
  std::string Name, PrivateKey, Address;
  RawJson Action;
  int64_t Nonce = 0;
  std::string VaultAddress;
  std::optional<int64_t> Expiry;
  bool IsMainnet = false;
  std::string MsgpackHex, ActionHash, Digest;
  SignatureResult Signature;
};
struct SigningVectors {
  std::vector<SigningVector> Vectors;
};

}  // namespace
}  // namespace hl::venue

namespace hl {
// A specialization has to live in the namespace of its template or be named from an enclosing one,
// so the anonymous namespace is closed here and opened again below. It must also stand before the
// first decode that uses it.
template <>
struct Record<venue::SigningVector> {
  using T = venue::SigningVector;
  static constexpr auto fields = std::make_tuple(
      field("name", &T::Name), field("private_key", &T::PrivateKey), field("address", &T::Address),
      field("action", &T::Action), field("nonce", &T::Nonce), field("vault_address", &T::VaultAddress),
      field("expiry", &T::Expiry), field("is_mainnet", &T::IsMainnet), field("msgpack_hex", &T::MsgpackHex),
      field("action_hash", &T::ActionHash), field("digest", &T::Digest), field("signature", &T::Signature));
};
template <>
struct Record<venue::SigningVectors> {
  static constexpr auto fields = std::make_tuple(field("vectors", &venue::SigningVectors::Vectors));
};
}  // namespace hl

namespace hl::venue {
namespace {

// Packed bytes are compared without a 0x prefix and hashes with one, as the vectors write them;
// the argument type picks the overload.
std::string hex(std::string_view bytes) { return toHex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); }
std::string hex(const Hash32& h) { return "0x" + toHex(h); }

struct TypeOnly {
  std::string Type;
};

}  // namespace
}  // namespace hl::venue

template <>
struct hl::Record<hl::venue::TypeOnly> {
  static constexpr auto fields = std::make_tuple(field("type", &hl::venue::TypeOnly::Type));
};

namespace hl::venue {
namespace {

// Checks one vector with the action decoded into its record type.
template <class Action>
void checkVector(const SigningVector& v) {
  SCOPED_TRACE(v.Name);
  auto action = json::decodeAs<Action>(v.Action.text);
  // A failed assertion leaves just this helper, so the remaining vectors still run.
  ASSERT_TRUE(action) << action.error().msg;
  // The record writes back exactly the JSON that was posted.
  std::string minified(v.Action.text.size(), '\0');
  // Minifying strips whitespace but keeps the order of members, so this also proves that the
  // record's fields are in the order posted. The output cannot be longer than the input, so a
  // buffer of that size is enough.
  size_t len = 0;
  ASSERT_EQ(simdjson::minify(v.Action.text.data(), v.Action.text.size(), minified.data(), len), simdjson::SUCCESS);
  minified.resize(len);
  EXPECT_EQ(*json::encode(*action), minified);

  auto packed = msgpack::convertStr16ToStr8(msgpack::encode(*action));
  EXPECT_EQ(hex(packed), v.MsgpackHex);
  auto hash = actionHash(*action, v.VaultAddress, v.Nonce, v.Expiry);
  EXPECT_EQ(hex(hash), v.ActionHash);
  auto typed = l1Payload(constructPhantomAgent(hash, v.IsMainnet));
  EXPECT_EQ(hex(typedDataDigest(typed)), v.Digest);

  auto key = config::keyFromHex(v.PrivateKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(eip55(key->address), v.Address);
  // Signing starts again from the action, not from the hash above, so it covers the whole path
  // that a real caller takes.
  auto sig = signL1Action(key->key, *action, v.VaultAddress, v.Nonce, v.Expiry, v.IsMainnet);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->R, v.Signature.R);
  EXPECT_EQ(sig->S, v.Signature.S);
  EXPECT_EQ(sig->V, v.Signature.V);
}

TEST(Signing, EveryVectorMatches) {
  // Single actions, and batches across MessagePack's array widths.
  for (const char* file : {"/signing_vectors.json", "/signing_batches.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(HL_TEST_DATA) + file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto vectors = json::decodeAs<SigningVectors>(text);
    ASSERT_TRUE(vectors) << vectors.error().msg;
    // Without this an empty list would pass with nothing checked.
    ASSERT_FALSE(vectors->Vectors.empty());
    for (const auto& v : vectors->Vectors) {
      auto type = json::decodeAs<TypeOnly>(v.Action.text);
      ASSERT_TRUE(type);
      if (type->Type == "order") {
        checkVector<OrderAction>(v);
      } else if (type->Type == "batchModify") {
        checkVector<BatchModifyAction>(v);
      } else if (type->Type == "cancel") {
        checkVector<CancelAction>(v);
      } else {
        // A new action type in the data must fail here until it gets a branch of its own, not be
        // skipped.
        ADD_FAILURE() << v.Name << ": unknown action type " << type->Type;
      }
    }
  }
}

TEST(Signing, WorkedExamples) {
  OrderAction order;
  order.Orders.push_back(OrderWire{0, true, "100", "0.1", false, {OrderWireTypeLimit{"Gtc"}, std::nullopt}, std::nullopt});
  EXPECT_EQ(hex(msgpack::encode(order)),
            "83a474797065a56f72646572a66f72646572739186a16100a162c3a170a3313030a173a3302e31a172c2a17481a56c696d6974"
            "81a3746966a3477463a867726f7570696e67a26e61");
  // A present but empty client order id is written; an absent one is not.
  order.Orders[0].Cloid = "";
  EXPECT_NE(hex(msgpack::encode(order)).find("a163a0"), std::string::npos);

  CancelAction cancel;
  cancel.Cancels.push_back({3, 123456789});
  std::string hashed = msgpack::encode(cancel);
  EXPECT_EQ(hex(hashed), "82a474797065a663616e63656ca763616e63656c739182a16103a16fce075bcd15");
  // The bytes hashed: MessagePack, the nonce, then the vault flag.
  std::string expected = hashed + std::string("\x00\x00\x01\x8b\xcf\xe5\x68\x00\x00", 9);
  // The nonce goes in as eight big-endian bytes: 1700000000000 is 18bcfe56800 in hex. The strings
  // are built with an explicit length because they contain zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(actionHash(cancel, "", 1700000000000, std::nullopt), keccak256(expected));
  std::string vault = "0x" + std::string(40, 'a');
  // With a vault the flag is 1 and the 20 address bytes follow it. No expiry is given, so nothing
  // comes after them.
  EXPECT_EQ(actionHash(cancel, vault, 1700000000000, std::nullopt),
            keccak256(hashed + std::string("\x00\x00\x01\x8b\xcf\xe5\x68\x00\x01", 9) + std::string(20, '\xaa')));
}

TEST(Signing, MessagePackForms) {
  // The values sit on the edges between widths, since the shortest form must be chosen: 127 fits
  // in one byte and 128 needs a prefix; -32 fits and -33 does not. Non-negative numbers take the
  // unsigned forms.
  struct Case {
    int64_t v;
    const char* hex;
  } ints[] = {{0, "00"}, {127, "7f"}, {128, "cc80"}, {255, "ccff"}, {256, "cd0100"}, {65536, "ce00010000"},
              {4294967296, "cf0000000100000000"}, {-1, "ff"}, {-32, "e0"}, {-33, "d0df"}, {-129, "d1ff7f"},
              {-32769, "d2ffff7fff"}, {-2147483649LL, "d3ffffffff7fffffff"}};
  for (const auto& c : ints) {
    std::string out;
    msgpack::writeInt(out, c.v);
    EXPECT_EQ(hex(out), c.hex) << c.v;
  }
  std::string s;
  // Forty characters are too many for the one-byte string header, which ends at 31, so the length
  // gets a byte of its own: 0x28 is 40.
  msgpack::writeStr(s, std::string(40, 'x'));
  EXPECT_EQ(hex(s.substr(0, 2)), "d928");

  // The walk: a short str16 becomes str8, a long one stays; a truncated tail passes through.
  std::string short16 = std::string("\xda\x00\x05", 3) + "hello";
  EXPECT_EQ(msgpack::convertStr16ToStr8(short16), "\xd9\x05hello");
  std::string long16 = std::string("\xda\x01\x00", 3) + std::string(256, 'y');
  // A one-byte length reaches 255, so 256 characters must keep the wide header.
  EXPECT_EQ(msgpack::convertStr16ToStr8(long16), long16);
  std::string nested = std::string("\x81\xa1k\x91", 4) + short16 + "\x01";
  // The string sits in an array in a map, and another value follows the map. The walk has to enter
  // containers and carry on after them.
  EXPECT_EQ(msgpack::convertStr16ToStr8(nested), std::string("\x81\xa1k\x91\xd9\x05hello\x01", 12));
  std::string truncated = std::string("\x01\x92\xda\x00\x05", 5) + "hel";
  EXPECT_EQ(msgpack::convertStr16ToStr8(truncated), truncated);
}

TEST(Signing, DeterministicAndCompact) {
  auto key = config::keyFromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(key);
  CancelAction cancel;
  cancel.Cancels.push_back({1, 2});
  // The same key, action and nonce must give the same signature, so no random value may enter the
  // signing.
  auto a = signL1Action(key->key, cancel, "", 5, std::nullopt, false);
  auto b = signL1Action(key->key, cancel, "", 5, std::nullopt, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->R, b->R);
  EXPECT_EQ(a->S, b->S);
  EXPECT_TRUE(a->V == 27 || a->V == 28);
  // R is written without leading zero digits, so the digit after the prefix is not 0.
  EXPECT_NE(a->R.substr(0, 3), "0x0");
  // The prefix is optional and letter case is ignored. A pair that is not hex adds no byte, and
  // neither does a lone last digit.
  EXPECT_EQ(addressToBytes("0x0a0B"), std::string("\x0a\x0b", 2));
  EXPECT_EQ(addressToBytes("0a0bz1"), std::string("\x0a\x0b", 2));
  EXPECT_EQ(addressToBytes("0a0"), std::string("\x0a", 1));
  EXPECT_TRUE(isMainnetRestURL("https://api.hyperliquid.xyz"));
  EXPECT_FALSE(isMainnetRestURL("https://api.hyperliquid-testnet.xyz"));
  EXPECT_FALSE(isMainnetRestURL("http://127.0.0.1:8080"));
}

}  // namespace
}  // namespace hl::venue
