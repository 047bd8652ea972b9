/*
 * Turns a packed action into a signature in steps that signL1Action chains: action hash, agent,
 * typed-data digest, recoverable signature. Each digest covers parts joined in a fixed order, so
 * moving or resizing one changes the signature. The constant hashes are computed once and kept.
 */
#include "venue/signing.hpp"

#include <secp256k1_recovery.h>

#include "core/format.hpp"
#include "net/url.hpp"

namespace hl::venue {
namespace {

// Most significant byte first, whatever the host's order: 258 gives six zero bytes, then 01 02.
void appendBE(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Hash32 keccakOf(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto p : parts) all.append(p);
  return keccak256(all);
}

// Borrows the hash's bytes; a temporary hash lasts only until the end of the full expression.
std::string_view view(const Hash32& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

const Hash32& domainSeparator() {
  static const Hash32 sep = [] {
    std::string chainId(32, '\0');
    // A 32-byte big-endian word: 1337 is 0x0539, so the last two bytes are 05 and 39.
    chainId[30] = static_cast<char>(1337 >> 8);
    chainId[31] = static_cast<char>(1337 & 0xff);
    std::string zeroAddress(32, '\0');
    auto typeHash =
        keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    return keccakOf({view(typeHash), view(keccak256("Exchange")), view(keccak256("1")), chainId, zeroAddress});
  }();
  return sep;
}

// "0x" and the number's hex digits without leading zeros.
std::string bigHex(const uint8_t* p) {
  std::string hex = toHex({p, 32});
  // Zero has no other digit to find and becomes "0x0".
  auto first = hex.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? "0" : hex.substr(first));
}

}  // namespace

// Stops at the first pair that is not hex and ignores an odd last digit, so "0x12zz34" gives the
// single byte 12. The length is not checked.
std::string addressToBytes(std::string_view a) {
  if (a.starts_with("0x")) a.remove_prefix(2);
  std::string out;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    int hi = hexValue(a[i]), lo = hexValue(a[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Hash32 actionHashOf(std::string_view packed, std::string_view vaultAddress, int64_t nonce,
                    std::optional<int64_t> expiry) {
  std::string data(packed);
  appendBE(data, static_cast<uint64_t>(nonce));
  if (vaultAddress.empty()) {
    data += '\0';
  } else {
    data += '\x01';
    data += addressToBytes(vaultAddress);
  }
  // Without an expiry nothing is added; an expiry of 0 still adds its nine bytes.
  if (expiry) {
    data += '\0';
    appendBE(data, static_cast<uint64_t>(*expiry));
  }
  return keccak256(data);
}

PhantomAgent constructPhantomAgent(const Hash32& hash, bool isMainnet) { return {isMainnet ? "a" : "b", hash}; }

TypedData l1Payload(const PhantomAgent& agent) { return {agent}; }

Hash32 typedDataDigest(const TypedData& data) {
  static const Hash32 agentType = keccak256("Agent(string source,bytes32 connectionId)");
  // EIP-712 hashes a string member first, while a bytes32 member goes in as it is.
  Hash32 message = keccakOf({view(agentType), view(keccak256(data.Message.Source)), view(data.Message.ConnectionID)});
  return keccakOf({"\x19\x01", view(domainSeparator()), view(message)});
}

Result<SignatureResult> signDigest(const PrivateKey& key, const Hash32& digest) {
  secp256k1_ecdsa_recoverable_signature sig;
  // The default nonce function is RFC 6979; libsecp256k1 always yields a low S.
  if (!secp256k1_ecdsa_sign_recoverable(secpContext(), &sig, digest.data(), key.data(), nullptr, nullptr))
    return fail("sign: invalid private key");
  uint8_t rs[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secpContext(), rs, &recid, &sig);
  // The compact form is r, then s, 32 bytes each; recovery id 1 gives V 28.
  return SignatureResult{bigHex(rs), bigHex(rs + 32), 27 + recid};
}

Result<SignatureResult> signInner(const PrivateKey& key, const TypedData& data) {
  return signDigest(key, typedDataDigest(data));
}

// An unparsable URL or another host counts as not the main network, which selects source "b".
bool isMainnetRestURL(std::string_view restURL) {
  auto u = net::parseUrl(restURL);
  if (!u) return false;
  return asciiLower(u->host) == "api.hyperliquid.xyz";
}

}  // namespace hl::venue
