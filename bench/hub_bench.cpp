// The hub read path: decoding one order command envelope, with and without the check
// that the whole message is well-formed JSON.

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "hub/wire.hpp"

namespace {

using namespace hl;

// Supplies the order command that both benchmarks decode into a fresh envelope on each pass.
// Padding the text happens inside both timed loops, so the difference between the two results is
// the cost of the well-formedness check.
std::string command() {
  return R"({"id":"01HZX3K9Q2W8E5R7T1Y4","type":"order","version":"1.1","ts":1765700000000000000,"source":"hub",)"
         R"("topic":"order.perp.BTC-USDC.o123","durable":true,"payload":{"order_id":"o123","account_id":"a1",)"
         R"("symbol":"BTC-USDC","side":"buy","qty":0.25,"price":64123.5,"post_only":true,"status":"new",)"
         R"("meta":{"strategy":"mm-1","tags":["a","b"],"note":"hello"}}})";
}

void BM_HubEnvelopeDecode(benchmark::State& state) {
  std::string text = command();
  for (auto _ : state) {
    hub::Envelope env;
    auto in = json::padded(text);
    benchmark::DoNotOptimize(json::decodePadded(in, env));
  }
}
BENCHMARK(BM_HubEnvelopeDecode);

void BM_HubEnvelopeCheckAndDecode(benchmark::State& state) {
  std::string text = command();
  for (auto _ : state) {
    hub::Envelope env;
    auto in = json::padded(text);
    // The check comes first and short-circuits, so a malformed message would never reach the
    // decoder and the figure would then cover the check alone.
    benchmark::DoNotOptimize(json::wellFormed(in) && json::decodePadded(in, env));
  }
}
BENCHMARK(BM_HubEnvelopeCheckAndDecode);

}  // namespace
