/*
 * Turns secp256k1 private keys into Ethereum-style addresses and checksummed text. addressOf
 * derives the public key through the shared context and hashes it with keccak256; eip55 feeds the
 * address's own lower-case hex through the same hash to choose letter case.
 */
#include "core/crypto.hpp"

#include <cryptopp/keccak.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "core/clock.hpp"

namespace hl {

const secp256k1_context* secpContext() {
  static secp256k1_context* ctx = [] {
    auto* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed;
    random().fill(seed);
    if (!secp256k1_context_randomize(c, seed.data())) std::abort();
    // The seed lives on the stack, and a plain memset before the return could be optimised away.
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

Hash32 keccak256(std::span<const uint8_t> data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Address addressOf(const PrivateKey& key) {
  secp256k1_pubkey pub;
  Address a{};
  // A key that is zero or not below the curve order gives the all-zero address.
  if (!secp256k1_ec_pubkey_create(secpContext(), &pub, key.data())) return a;
  uint8_t ser[65];
  size_t len = sizeof ser;
  secp256k1_ec_pubkey_serialize(secpContext(), ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skips the 0x04 tag in ser[0].
  auto h = keccak256(std::span<const uint8_t>(ser + 1, 64));
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

std::string toHex(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string eip55(const Address& a) {
  std::string hex = toHex(a);
  auto h = keccak256(hex);
  for (size_t i = 0; i < hex.size(); ++i) {
    // Hex digit i is paired with hash nibble i, so i = 5 reads the low half of h[2].
    uint8_t nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 15);
    if (hex[i] >= 'a' && nibble >= 8) hex[i] = static_cast<char>(hex[i] - 'a' + 'A');
  }
  return "0x" + hex;
}

}  // namespace hl
