#pragma once
// The pieces both clients share: the TLS context, the socket guard that makes a
// context's stop or deadline end an operation at once, and the dial of a plain or TLS
// stream (through an HTTP proxy's CONNECT tunnel when the environment names one).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <functional>
#include <memory>
#include <variant>

#include "core/stop.hpp"
#include "net/url.hpp"

namespace hl::net {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using AnyStream = std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The client TLS context: the system's CA store, peers always verified.
ssl::context& tlsContext();
// Adds a CA certificate (PEM) to what the client trusts; for tests with their own CA.
Result<void> trustCertificate(std::string_view pem);

TcpStream& lowest(AnyStream& s);
void closeStream(AnyStream& s);

// Replaces the name lookup (tests only; an empty function restores the system's). The
// function gets host, port and the completion to call, from any thread of the loop.
using LookupFn = std::function<void(const std::string&, const std::string&,
                                    std::function<void(boost::system::error_code, tcp::resolver::results_type)>)>;
void setLookupForTests(LookupFn fn);

// Connects to the target's host and port and, for https and wss, completes the TLS
// handshake with SNI and host-name verification.
awaitable<Result<AnyStream>> dialStream(const Ctx& ctx, const Url& target);

}  // namespace hl::net
