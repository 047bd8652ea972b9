#!/usr/bin/env bash
# The running service's steady load: two accounts, three coins, open positions on
# every route, the sandbox in another process streaming each coin's book and both
# accounts' clearinghouse states every second. Prints the service's CPU time and RSS
# over the measured window.
#
#   bench/steady_load.sh [seconds]      (default 60; needs build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bin=build/default
work=$(mktemp -d)
trap 'kill "$service_pid" "$sandbox_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

key_a=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
key_b=1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
wallet_a=0xFCAd0B19bB29D4674531d6f115237E16AfCE377c
wallet_b=0x98eF735BDDF88113F69538F372414146b6c317Fb

routes="["
sep=""
for account in a1 a2; do
  for sym in BTC ETH SOL; do
    routes+="$sep{\"route_id\":\"$account-$sym\",\"account_id\":\"$account\",\"symbol\":\"$sym-USDC\",\"venue\":\"perp\","
    routes+="\"taker_fee_percent\":0.035,\"topics\":{\"market\":\"market.perp.$sym-USDC\",\"order\":\"order.perp.$sym-USDC\"}}"
    sep=","
  done
done
echo "$routes]" > "$work/routes.json"

"$bin/tools/sandbox/sandbox" -coins BTC,ETH,SOL -routes "$work/routes.json" \
  -position "$wallet_a,BTC,0.5" -position "$wallet_a,ETH,-3" -position "$wallet_a,SOL,10" \
  -position "$wallet_b,BTC,-0.25" -position "$wallet_b,ETH,2" -position "$wallet_b,SOL,-7" > "$work/sandbox.out" &
sandbox_pid=$!
for _ in $(seq 50); do grep -q '^stream ' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done

cat > "$work/config.yml" <<YAML
name: load
venue: perp
corvane_ws_url: $(awk '/^hub /{print $2}' "$work/sandbox.out")
hl_rest_url: $(awk '/^exchange /{print $2}' "$work/sandbox.out")
hl_ws_url: $(awk '/^stream /{print $2}' "$work/sandbox.out")
symbols:
  - {coin: BTC, symbol: BTC-USDC}
  - {coin: ETH, symbol: ETH-USDC}
  - {coin: SOL, symbol: SOL-USDC}
accounts:
  - {account_id: a1, private_key_hex: $key_a}
  - {account_id: a2, private_key_hex: $key_b}
YAML
"$bin/hyperliquid" -config "$work/config.yml" 2> "$work/service.log" &
service_pid=$!
sleep 5  # start-up and the first states

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)
rss=$(awk '/^VmRSS/{print $2}' "/proc/$service_pid/status")
hwm=$(awk '/^VmHWM/{print $2}' "/proc/$service_pid/status")
awk -v t="$((after - before))" -v hz="$ticks" -v s="$seconds" -v rss="$rss" -v hwm="$hwm" 'BEGIN {
  printf "service CPU over %d s: %.2f s (%.2f %% of one core)\n", s, t / hz, 100 * t / hz / s
  printf "RSS: %.1f MB now, %.1f MB peak\n", rss / 1024, hwm / 1024
}'
grep -c '' "$work/service.log" | xargs printf "log lines: %s\n"
