// Hot paths of the venue link: signing an order action against the bare signature it
// contains, decoding a 20-level book message, and formatting a price.

#include <array>

#include <benchmark/benchmark.h>
#include <secp256k1_recovery.h>

#include "config/config.hpp"
#include "core/json.hpp"
#include "venue/exchange.hpp"
#include "venue/signing.hpp"
#include "venue/stream.hpp"

namespace {

using namespace hl;

// Holds the signing key and inputs for small single-threaded benchmarks that call the venue code
// directly, with no network. The key is parsed once, on first use, and then shared by reference,
// so the full action signature and the bare one use the same key and their difference is the cost
// of encoding and hashing around the signature. Most loops change their input a little on each
// pass, so no result can simply be reused.
const config::KeyInfo& key() {
  static auto k = config::keyFromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef").value();
  return k;
}

venue::OrderAction orderAction() {
  venue::OrderAction a;
  venue::OrderWire w;
  w.Asset = 3;
  w.IsBuy = true;
  w.LimitPx = venue::priceToWire(64123.5);
  w.Size = venue::sizeToWire(0.0125);
  w.OrderType.Limit = venue::OrderWireTypeLimit{"Gtc"};
  w.Cloid = "0x1234567890abcdef1234567890abcdef";
  a.Orders.push_back(w);
  return a;
}

void BM_SignL1ActionOrder(benchmark::State& state) {
  auto action = orderAction();
  int64_t nonce = 1700000000000;
  for (auto _ : state) {
    // The nonce goes up before each call, so the first signature uses 1700000000001 and no two
    // passes sign the same content.
    auto sig = venue::signL1Action(key().key, action, "", ++nonce, std::nullopt, false);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignL1ActionOrder);

void BM_BareRecoverableSign(benchmark::State& state) {
  Hash32 digest = keccak256("a 32-byte digest to sign");
  secp256k1_ecdsa_recoverable_signature sig;
  for (auto _ : state) {
    // The byte wraps from 255 to 0, so the digests repeat after 256 passes. The null nonce
    // function selects the library's default, which is deterministic: an unchanged digest would
    // give the same signature each time.
    digest[0]++;
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign_recoverable(secpContext(), &sig, digest.data(), key().key.data(), nullptr, nullptr));
  }
}
BENCHMARK(BM_BareRecoverableSign);

// Floor B of the service benchmark: Keccak-256 of 100 bytes.
void BM_Keccak100(benchmark::State& state) {
  std::array<uint8_t, 100> data{};
  for (auto _ : state) {
    data[0]++;
    benchmark::DoNotOptimize(keccak256(data));
  }
}
BENCHMARK(BM_Keccak100);

std::string bookMessage() {
  std::string m = R"({"channel":"l2Book","data":{"coin":"BTC","time":1700000000000,"levels":[)";
  for (int side = 0; side < 2; ++side) {
    m += side ? ",[" : "[";
    for (int i = 0; i < 20; ++i) {
      // Levels are 0.5 apart with the best first: at i = 2 the bid is 63999 and the ask 64001.5.
      double px = side ? 64000.5 + i * 0.5 : 64000 - i * 0.5;
      m += (i ? "," : "") + std::string(R"({"px":")") + venue::floatToWire(px) + R"(","sz":")" +
           venue::floatToWire(0.1234 + i) + R"(","n":)" + std::to_string(i + 1) + "}";
    }
    m += "]";
  }
  return m + "]}}";
}

void BM_DecodeL2Book20(benchmark::State& state) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  config::Config cfg = config::defaults();
  venue::hlWS ws(cfg, nullptr, stop);
  Queue<venue::L2Book> q(ioc.get_executor(), 4);
  // The subscription gives dispatch a queue to deliver BTC books to, and popping after each
  // message keeps its four places from filling up.
  ws.subscribeL2Book("BTC", q);
  const std::string message = bookMessage();
  std::string buf;
  for (auto _ : state) {
    buf = message;
    ws.dispatch(buf);  // decode and deliver
    benchmark::DoNotOptimize(q.tryPop());
  }
  // Lets the library report bytes per second as well as time per message.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  // Names the simdjson implementation chosen at build time, since decoding speed depends on it.
  state.SetLabel(SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
}
BENCHMARK(BM_DecodeL2Book20);

void BM_PriceToWire(benchmark::State& state) {
  double px = 64123.456;
  for (auto _ : state) {
    px += 0.001;
    benchmark::DoNotOptimize(venue::priceToWire(px));
  }
}
BENCHMARK(BM_PriceToWire);

}  // namespace
