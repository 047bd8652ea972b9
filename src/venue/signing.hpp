#pragma once
// Signatures of exchange actions: the action's MessagePack, the nonce and the vault
// flag hashed with Keccak-256 become the connection id of an EIP-712 "Agent" message,
// which the account's key signs (RFC 6979 nonce, low S, recovery id).

#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/msgpack.hpp"
#include "venue/records.hpp"

namespace hl::venue {

struct PhantomAgent {
  std::string Source;  // "a" on the main network, "b" elsewhere
  Hash32 ConnectionID;
};

// The EIP-712 typed data of an agent message: only the message varies.
struct TypedData {
  PhantomAgent Message;
};

std::string addressToBytes(std::string_view address);
// The bytes hashed for an action whose normalised MessagePack is given.
Hash32 actionHashOf(std::string_view msgpack, std::string_view vaultAddress, int64_t nonce,
                    std::optional<int64_t> expiry);

template <class Action>
Hash32 actionHash(const Action& action, std::string_view vaultAddress, int64_t nonce, std::optional<int64_t> expiry) {
  return actionHashOf(msgpack::convertStr16ToStr8(msgpack::encode(action)), vaultAddress, nonce, expiry);
}

PhantomAgent constructPhantomAgent(const Hash32& hash, bool isMainnet);
TypedData l1Payload(const PhantomAgent& agent);
// The EIP-712 digest of the typed data.
Hash32 typedDataDigest(const TypedData& data);
Result<SignatureResult> signInner(const PrivateKey& key, const TypedData& data);
// Signs a 32-byte digest: the recoverable signature's form sent to the exchange.
Result<SignatureResult> signDigest(const PrivateKey& key, const Hash32& digest);

template <class Action>
Result<SignatureResult> signL1Action(const PrivateKey& key, const Action& action, std::string_view vaultAddress,
                                     int64_t nonce, std::optional<int64_t> expiry, bool isMainnet) {
  auto hash = actionHash(action, vaultAddress, nonce, expiry);
  return signInner(key, l1Payload(constructPhantomAgent(hash, isMainnet)));
}

// Whether actions posted to this REST base are for the main network.
bool isMainnetRestURL(std::string_view restURL);

}  // namespace hl::venue
