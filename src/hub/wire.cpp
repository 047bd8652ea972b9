/*
 * Builds what the service puts on the hub link: identifiers, envelopes, connect headers and topic
 * names. Each envelope built here takes its identifier from newID, which joins the current second,
 * a machine and process identity and a running counter, and has encodeID turn them into text. The
 * identity and the counter are the only state, both set up on first use and kept until the process
 * ends. The topic functions write the dotted names that topicMatches compares.
 */
#include "hub/wire.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <boost/crc.hpp>

#include "config/files.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace hl::hub {
namespace {

struct ProcessIdentity {
  uint8_t machine[3];
  uint16_t pid;
};

// The machine part: SHA-256 of the host's machine id (or product uuid, or host name).
const ProcessIdentity& identity() {
  // A local static, so the files are read and hashed on the first call only and the process keeps
  // one identity.
  static const ProcessIdentity id = [] {
    ProcessIdentity p{};
    std::string source;
    for (const char* path : {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"}) {
      if (auto text = config::readFile(path); text && !text->empty()) {
        source = *text;
        break;
      }
    }
    // The buffer starts zeroed and gethostname gets one byte less than its size, so even a cut
    // name stays terminated.
    if (source.empty()) {
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) source = host;
    }
    if (source.empty()) {
      random().fill(p.machine);
    } else {
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const uint8_t*>(source.data()), source.size(), digest);
      std::copy(digest, digest + 3, p.machine);
    }
    uint32_t pid = static_cast<uint32_t>(::getpid());
    // Processes in separate containers can share a pid, so a checksum of the cpuset path is mixed
    // in when it can be read.
    if (auto cpuset = config::readFile("/proc/self/cpuset"); cpuset && cpuset->size() > 1) {
      boost::crc_32_type crc;
      crc.process_bytes(cpuset->data(), cpuset->size());
      pid ^= crc.checksum();
    }
    // Only the low 16 bits are kept: 70000 becomes 4464.
    p.pid = static_cast<uint16_t>(pid);
    return p;
  }();
  return id;
}

// The random 24-bit start makes a repeat unlikely when a restart gets the same second and pid.
uint32_t& counter() {
  static uint32_t c = [] {
    uint8_t b[3];
    random().fill(b);
    return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
  }();
  return c;
}

std::string withVenue(const char* head, const std::string& venue, const char* tail) {
  std::string s(head);
  s += venue;
  s += tail;
  return s;
}

}  // namespace

// The bytes are big-endian and the alphabet rises in character order, so identifiers sorted as
// text are sorted by second first.
std::string encodeID(uint32_t seconds, const uint8_t machine[3], uint16_t pid, uint32_t count) {
  uint8_t b[12] = {uint8_t(seconds >> 24), uint8_t(seconds >> 16), uint8_t(seconds >> 8), uint8_t(seconds),
                   machine[0], machine[1], machine[2], uint8_t(pid >> 8), uint8_t(pid),
                   uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out(20, '0');
  // 96 bits, most significant first, in 5-bit groups; the last group is padded with zeros.
  for (int i = 0; i < 20; ++i) {
    // With a first byte of 0x4d (01001101), group 0 reads 01001, which is 9, and writes '9'. Group
    // 19 has only bit 95 left, so the last character is '0' or 'g'.
    int bit = i * 5;
    unsigned v = 0;
    for (int k = 0; k < 5; ++k, ++bit) {
      unsigned b8 = bit < 96 ? (b[bit / 8] >> (7 - bit % 8)) & 1 : 0;
      v = v << 1 | b8;
    }
    out[i] = kAlphabet[v];
  }
  return out;
}

std::string newID() {
  const auto& id = identity();
  // Masked to the three bytes encodeID writes; 0xffffff is followed by 0.
  uint32_t n = ++counter() & 0xffffff;
  auto seconds = static_cast<uint32_t>(clock().wallNs() / 1'000'000'000);
  return encodeID(seconds, id.machine, id.pid, n);
}

Envelope newEnvelope(const config::Config& cfg, std::string type, std::string topic, RawJson payload) {
  Envelope e;
  e.ID = newID();
  e.Type = std::move(type);
  e.Version = kProtocolVersion;
  e.TS = clock().wallNs();
  e.Source = cfg.Name;
  e.Topic = std::move(topic);
  e.Payload = std::move(payload);
  return e;
}

net::Headers APIKeyHeader(const std::string& apiKey) {
  if (apiKey.empty()) return {};
  return {{"Authorization", "Bearer " + apiKey}};
}

net::Headers ConnectHeaders(const std::string& apiKey, const std::string& name, const std::string& cid) {
  net::Headers h = APIKeyHeader(apiKey);
  if (!name.empty()) {
    h.push_back({"X-Service-Name", name});
    h.push_back({"X-Protocol-Version", std::string(kProtocolVersion)});
  }
  if (!cid.empty()) h.push_back({"X-Service-Cid", cid});
  return h;
}

Envelope NewVenueStatusEvent(const std::string& source, const std::string& venue, const std::string& status,
                             int64_t since) {
  ChangesPayload p;
  // Encoded twice: the status record becomes the raw data of the changes payload, which is then
  // encoded as the envelope's payload.
  p.Data.text = json::encode(VenueStatusData{status, since}).value();
  Envelope e;
  e.ID = newID();
  e.Type = "changes";
  e.Version = kProtocolVersion;
  e.TS = clock().wallNs();
  e.Source = source;
  e.Topic = venueStatusTopic(venue);
  e.Payload.text = json::encode(p).value();
  return e;
}

std::string orderSubscription(const std::string& venue) { return withVenue("order.", venue, ".>"); }
std::string changesSubscription(const std::string& venue) { return withVenue("changes.", venue, ".>"); }
std::string expirySubscription(const std::string& venue) { return withVenue("expiry.", venue, ".>"); }
std::string marketTopic(const std::string& venue, const std::string& symbol) {
  return withVenue("market.", venue, ".") + symbol;
}
std::string positionTopic(const std::string& venue, const std::string& routeID, const std::string& symbol) {
  return withVenue("position.", venue, ".") + routeID + "." + symbol;
}
std::string accountTopic(const std::string& venue, const std::string& accountID) {
  return withVenue("account.", venue, ".") + accountID;
}
std::string venueStatusTopic(const std::string& venue) {
  return withVenue("changes.service.", venue, ".venue_status");
}

bool topicMatches(std::string_view sub, std::string_view topic) {
  // Only the ">" is cut off and the dot stays, so "order.hl.>" matches "order.hl.x" but neither
  // "order.hl" nor "order.hl2.x".
  if (sub.ends_with(">")) return topic.starts_with(sub.substr(0, sub.size() - 1));
  return sub == topic;
}

}  // namespace hl::hub
