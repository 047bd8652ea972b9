#pragma once
// The process's secp256k1 context, Keccak-256 and Ethereum-style addresses.

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hl {

using Hash32 = std::array<uint8_t, 32>;
using Address = std::array<uint8_t, 20>;

// Created and randomised once, on first use.
const secp256k1_context* secpContext();

Hash32 keccak256(std::span<const uint8_t> data);
inline Hash32 keccak256(std::string_view s) {
  return keccak256({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A secp256k1 private key; wiped when it goes away. Never printed.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// The last 20 bytes of the Keccak-256 of the uncompressed public key's X and Y.
Address addressOf(const PrivateKey& key);
// "0x" and mixed-case hex by the EIP-55 checksum.
std::string eip55(const Address& a);
std::string toHex(std::span<const uint8_t> data);  // lower case, no prefix

}  // namespace hl
