// HTTP over libcurl as values: a request in, a response or an error text out.
#pragma once

#include "service/httpresponse.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The proxy a request goes through: its URL without any user part, and the credentials apart from it.
struct ProxyConfig {
    std::string url;
    std::optional<std::string> user;
    std::string password; // plain text; used only when `user` is set
};

// The largest response body a request accepts: far above any legitimate answer (20,000 handsets are about 5.5 MB).
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t(256) << 20;

struct HttpRequest {
    std::string method = "GET"; // GET, POST, PATCH or DELETE
    std::string target;         // absolute URL, sent as given
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body; // POST without a body still sends "Content-Length: 0"
    std::optional<ProxyConfig> proxy;
    // Limits: time to get connected (proxy tunnel and TLS handshake included), time without a byte moving either
    // way once connected (headers and TLS records count), the whole exchange, and the size of the response body.
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds idleTimeout{60};
    std::chrono::seconds totalTimeout{300};
    std::size_t maxBodyBytes = kMaxResponseBodyBytes;
    // The response body keeps at most this many bytes; the rest is only counted (HttpResponse::bodyLeftOut) and
    // handed to `onBody`, which sees every piece of the body as it arrives, if set.
    std::size_t keepBodyBytes = std::numeric_limits<std::size_t>::max();
    std::function<void(std::string_view piece)> onBody;
};

// Either a response (any status) or the text of the error that kept one from arriving.
struct HttpResult {
    std::optional<HttpResponse> response;
    std::string error;
    bool ok() const { return response.has_value(); }
};

// What in a header's name or value would break the request's header block, in words ("a line break", "a NUL
// character"); null when there is nothing such.
const char *headerBreaker(std::string_view text);

// What a client is made with; only code sets these (tests and the demo build), never input.
struct HttpClientOptions {
    // The platform's CA bundle; empty: the one libcurl was built with.
    std::string platformCaBundle;
    // A CA file trusted besides the platform bundle and the build's extra CA file (tests).
    std::string extraCaFile;
    // Other addresses than the target names, in libcurl's CONNECT_TO form ("host:port:connect-host:connect-port").
    std::vector<std::string> connectTo;
    // Keep the connection (and its TLS session) for the next request to the same host through the same proxy.
    bool keepConnections = false;
};

// Sends one request at a time, each on a fresh connection with a full TLS handshake: no connection, TLS session,
// cookie or DNS entry is carried from one request to the next. With `keepConnections`, a connection and its TLS
// session serve the next request to the same host through the same proxy (over HTTP/1.1), and a request that went
// out on a kept connection which then closed without an answer is never sent again: the cloud may have acted on
// it. A connection found closed before the request went out is opened anew. Peer and host verification are always
// on, for every new connection, against
// the platform's CA bundle (parsed once per client) plus the build's extra CA file, if any; when the bundle cannot
// be loaded, every request fails (SSL_CERT_FILE and SSL_CERT_DIR never stand in for it). Redirects are not
// followed, and the proxy environment variables are ignored: a request without a proxy goes directly. A header
// that holds a line break or a NUL character is never sent.
class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    HttpResult send(const HttpRequest &request);

    // Asked at least every 100 ms while a request is under way; once it says yes, the request ends at once without
    // a response ("given up before its answer came"). Set it only while no request of this client is under way.
    void setGiveUp(std::function<bool()> giveUp) { m_giveUp = std::move(giveUp); }

private:
    struct CaStore;
    struct Handles;
    CaStore &caStore();

    HttpClientOptions m_options;
    std::unique_ptr<Handles> m_handles;
    std::unique_ptr<CaStore> m_caStore;
    std::function<bool()> m_giveUp;
};
