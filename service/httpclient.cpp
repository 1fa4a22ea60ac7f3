// HTTP over libcurl.
#include "service/httpclient.h"

#include "buildconfig.h"
#include "platform/rootstore.h"
#include "platform/sockets.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void appendHeader(HeaderList &list, const std::string &line) {
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// The first failure inside a callback of one transfer. No exception may unwind through libcurl's C frames, so
// every callback catches what it throws, keeps its text here (without allocating) and returns libcurl's error value.
class CallbackFailure {
public:
    bool happened() const { return m_text[0] != '\0'; }
    const char *text() const { return m_text; }

    void keep(const char *what, const char *where) noexcept {
        if (happened())
            return;
        std::snprintf(m_text, sizeof m_text, "%s (%s)", what, where);
    }

    // Runs the callback's work; on an exception keeps its text and gives `errorValue` instead.
    template <typename Result, typename Work> Result guard(const char *where, Result errorValue, Work &&work) noexcept {
        try {
            return work();
        } catch (const std::bad_alloc &) {
            keep("out of memory", where);
        } catch (const std::exception &error) {
            keep(error.what(), where);
        } catch (...) {
            keep("an unknown error", where);
        }
        return errorValue;
    }

private:
    char m_text[256] = {};
};

// The response body, refused past its limit; past what is kept of it, only counted and handed on.
struct BodySink {
    std::string bytes;
    std::size_t received = 0;
    std::size_t limit = kMaxResponseBodyBytes;
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    const std::function<void(std::string_view)> *onBody = nullptr;
    bool exceeded = false;
    CallbackFailure *failure = nullptr;

    static size_t collect(char *data, size_t size, size_t count, void *self) {
        auto &sink = *static_cast<BodySink *>(self);
        // Returning less than given makes libcurl end the transfer with a write error.
        return sink.failure->guard("while the response body arrived", size_t(0), [&]() -> size_t {
            const size_t length = size * count;
            if (length > sink.limit - sink.received) {
                sink.exceeded = true;
                return 0;
            }
            sink.received += length;
            if (sink.bytes.size() < sink.keep)
                sink.bytes.append(data, std::min(length, sink.keep - sink.bytes.size()));
            if (sink.onBody && *sink.onBody)
                (*sink.onBody)(std::string_view(data, length));
            return length;
        });
    }
};

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t(1) << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Counts every byte that arrives on the transfer's sockets, as the kernel received it (TLS records, headers, body
// and chunk framing alike), besides the header bytes libcurl hands over. The idle limit watches this count. A kept
// socket stays watched from one transfer to the next, counted from where it stood when the transfer began.
//
// It also keeps a request from going out twice: libcurl sends a request again on a new connection when a kept one
// closed without a byte of answer, even after the whole request went out. Once request bytes have gone out in a
// transfer, no new connection is opened for it.
class TransferWatch {
public:
    void reset(CallbackFailure &failure, CURL *easy) {
        for (Watched &watched : m_sockets)
            watched.baseline = socketBytes(watched.socket);
        m_closedBytes = 0;
        m_headerBytes = 0;
        m_failure = &failure;
        m_easy = easy;
        m_ready = false;
        m_sentWhenReady = 0;
        m_resendRefused = false;
    }
    // After the transfer: a connection that libcurl closes later reports to a failure of the watch's own.
    void finish() {
        m_failure = nullptr;
        m_easy = nullptr;
    }

    std::uint64_t received() const {
        std::uint64_t total = m_closedBytes + m_headerBytes;
        for (const Watched &watched : m_sockets)
            total += socketBytes(watched.socket) - watched.baseline;
        return total;
    }
    // A connection is ready for the request to go out.
    bool ready() const { return m_ready; }
    // Something waits to be read on a kept connection between transfers: the server closing it (a TLS close_notify,
    // a FIN, a last answer such as 408), which libcurl 7.88 takes for a live connection and would send on.
    bool keptConnectionSpoke() const {
        for (const Watched &watched : m_sockets) {
            if (platform::socketHasInput(static_cast<std::intptr_t>(watched.socket)))
                return true;
        }
        return false;
    }
    // A new connection was refused because the request had gone out already.
    bool resendRefused() const { return m_resendRefused; }

    static curl_socket_t open(void *self, curlsocktype, curl_sockaddr *address) {
        auto &watch = *static_cast<TransferWatch *>(self);
        return watch.failure().guard("while a connection was opened", CURL_SOCKET_BAD, [&] {
            if (watch.requestWentOut()) {
                watch.m_resendRefused = true;
                return CURL_SOCKET_BAD;
            }
            watch.m_sockets.reserve(watch.m_sockets.size() + 1); // the socket is never left unwatched
            const auto socket =
                static_cast<curl_socket_t>(platform::openSocket(address->family, address->socktype, address->protocol));
            if (socket != CURL_SOCKET_BAD)
                watch.m_sockets.push_back({socket, 0});
            return socket;
        });
    }

    static int close(void *self, curl_socket_t socket) {
        auto &watch = *static_cast<TransferWatch *>(self);
        watch.failure().guard("while a connection was closed", 0, [&] {
            const auto it = std::find_if(watch.m_sockets.begin(), watch.m_sockets.end(),
                                         [socket](const Watched &watched) { return watched.socket == socket; });
            if (it != watch.m_sockets.end()) {
                watch.m_closedBytes += socketBytes(socket) - it->baseline;
                watch.m_sockets.erase(it);
            }
            return 0;
        });
        return platform::closeSocket(static_cast<std::intptr_t>(socket)); // closed whatever happened above
    }

    static size_t header(char *, size_t size, size_t count, void *self) {
        auto &watch = *static_cast<TransferWatch *>(self);
        return watch.failure().guard("while the response headers arrived", size_t(0), [&] {
            watch.m_headerBytes += size * count;
            return size * count;
        });
    }

    // Called when a connection, new or kept, is ready and the request is about to go out.
    static int prepared(void *self, char *, char *, int, int) {
        auto &watch = *static_cast<TransferWatch *>(self);
        watch.m_ready = true;
        watch.m_sentWhenReady = watch.requestBytes();
        return CURL_PREREQFUNC_OK;
    }

private:
    struct Watched {
        curl_socket_t socket;
        std::uint64_t baseline; // its count when the transfer began (0 for a socket opened by the transfer)
    };

    CallbackFailure &failure() { return m_failure ? *m_failure : m_spare; }

    // The request bytes libcurl has written in this transfer (a proxy's CONNECT included).
    long requestBytes() const {
        long bytes = 0;
        if (m_easy)
            curl_easy_getinfo(m_easy, CURLINFO_REQUEST_SIZE, &bytes);
        return bytes;
    }
    bool requestWentOut() const { return m_ready && requestBytes() > m_sentWhenReady; }

    static std::uint64_t socketBytes(curl_socket_t socket) {
        return platform::socketBytesReceived(static_cast<std::intptr_t>(socket));
    }

    std::vector<Watched> m_sockets;
    std::uint64_t m_closedBytes = 0;
    std::uint64_t m_headerBytes = 0;
    CallbackFailure *m_failure = nullptr;
    CallbackFailure m_spare;
    CURL *m_easy = nullptr;
    bool m_ready = false;
    long m_sentWhenReady = 0;
    bool m_resendRefused = false;
};

// Why a request header may not be sent, in words; empty when it may.
std::optional<std::string> headerProblem(const std::string &name, const std::string &value) {
    if (const char *what = headerBreaker(name))
        return std::string("a header name holds ") + what;
    if (const char *what = headerBreaker(value))
        return "the header " + name + " holds " + what;
    return std::nullopt;
}

// The text of OpenSSL's latest error, and the queue emptied.
std::string takeOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The CA bundle that libcurl itself would use, or empty if it has none built in.
std::string curlDefaultCaFile() {
    EasyHandle probe(curl_easy_init());
    char *path = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path)
        return path;
    return {};
}

struct MultiDeleter {
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Runs one transfer to its end, and ends it once no byte has moved either way for `idleLimit`, counted from when
// the request could be sent (before that, the connect limit applies). Returns CURLE_OK or the transfer's error;
// `idleExpired` tells the idle limit apart.
CURLcode performWatched(CURLM *multiHandle, CURL *easy, std::chrono::steady_clock::duration idleLimit,
                        const TransferWatch &watch, bool &idleExpired, const std::function<bool()> &giveUp,
                        bool &givenUp) {
    idleExpired = false;
    givenUp = false;
    if (curl_multi_add_handle(multiHandle, easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    struct Detach {
        CURLM *multi;
        CURL *easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multiHandle, easy};

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastActivity;
    curl_off_t lastDown = -1, lastUp = -1;
    std::uint64_t lastReceived = 0;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multiHandle, &running) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        if (running == 0)
            break;
        curl_off_t ready = 0, down = 0, up = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
        // A kept connection may be ready within the clock's resolution: its time would read 0.
        if (ready > 0 || watch.ready()) {
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
            const std::uint64_t received = watch.received();
            const auto now = Clock::now();
            if (!lastActivity || down != lastDown || up != lastUp || received != lastReceived) {
                lastActivity = now;
                lastDown = down;
                lastUp = up;
                lastReceived = received;
            } else if (now - *lastActivity >= idleLimit) {
                idleExpired = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
        }
        if (curl_multi_poll(multiHandle, nullptr, 0, 100, nullptr) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        if (giveUp && giveUp()) {
            givenUp = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multiHandle, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    return CURLE_RECV_ERROR;
}

} // namespace

const char *headerBreaker(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return "a line break";
    if (text.find('\0') != std::string_view::npos)
        return "a NUL character";
    return nullptr;
}

// The handles are kept from one request to the next to spare their set-up and, with kept connections, to hold the
// connections (the multi handle) and TLS sessions (the easy handle); every request resets all options (see send).
struct HttpClient::Handles {
    TransferWatch watch; // first, so that it outlives the handles whose sockets it closes
    EasyHandle easy{curl_easy_init()};
    MultiHandle multi{curl_multi_init()};
};

// One parsed certificate store, shared by the TLS context of every request of the client.
struct HttpClient::CaStore {
    X509_STORE *store = nullptr;
    std::string error;

    CaStore(const std::string &platformBundle, const std::vector<std::string> &extraFiles) {
        store = X509_STORE_new();
        if (!store)
            throw std::bad_alloc();
        ERR_clear_error();
        if (platformBundle.empty() && platform::hasSystemRootStore()) {
            if (!loadSystemRoots())
                return;
            loadExtraFiles(extraFiles);
            return;
        }
        // No fallback: the paths that SSL_CERT_FILE and SSL_CERT_DIR name are nobody's choice for this program.
        const std::string platformFile = platformBundle.empty() ? curlDefaultCaFile() : platformBundle;
        if (platformFile.empty()) {
            error = "libcurl names no CA bundle of the platform, so no server certificate can be verified";
            return;
        }
        if (X509_STORE_load_file(store, platformFile.c_str()) != 1) {
            error = "cannot load the platform's CA bundle " + platformFile + " (" + takeOpenSslError() +
                    "), so no server certificate can be verified";
            return;
        }
        loadExtraFiles(extraFiles);
    }

    // The roots of the system's own store (Windows), and nothing that an environment variable names.
    bool loadSystemRoots() {
        std::string storeError;
        const std::vector<std::string> roots = platform::systemRootCertificates(storeError);
        if (!storeError.empty()) {
            error = storeError + ", so no server certificate can be verified";
            return false;
        }
        std::size_t loaded = 0;
        for (const std::string &der : roots) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
            X509 *certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
            if (!certificate)
                continue;
            if (X509_STORE_add_cert(store, certificate) == 1)
                ++loaded;
            X509_free(certificate);
        }
        ERR_clear_error();
        if (loaded == 0) {
            error = "the system's root store holds no certificate, so no server certificate can be verified";
            return false;
        }
        return true;
    }

    void loadExtraFiles(const std::vector<std::string> &extraFiles) {
        for (const auto &file : extraFiles) {
            if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
                error = "cannot load the CA file " + file + " (" + takeOpenSslError() + ")";
                return;
            }
        }
    }
    ~CaStore() { X509_STORE_free(store); }
    CaStore(const CaStore &) = delete;
    CaStore &operator=(const CaStore &) = delete;

    // What the TLS context callback of one transfer needs.
    struct Attachment {
        CaStore *cas;
        CallbackFailure *failure;
    };

    static CURLcode attach(CURL *, void *sslCtx, void *data) {
        auto &attachment = *static_cast<Attachment *>(data);
        return attachment.failure->guard("while TLS was set up", CURLE_ABORTED_BY_CALLBACK, [&] {
            SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(sslCtx), attachment.cas->store);
            return CURLE_OK;
        });
    }
};

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) : m_options(std::move(options)) {
    initCurlOnce();
}

HttpClient::~HttpClient() = default;

HttpClient::CaStore &HttpClient::caStore() {
    if (!m_caStore)
        m_caStore = std::make_unique<CaStore>(
            m_options.platformCaBundle, std::vector<std::string>{buildconfig::extraCaFile, m_options.extraCaFile});
    return *m_caStore;
}

HttpResult HttpClient::send(const HttpRequest &request) {
    HttpResult result;
    // libcurl would cut a text at a NUL, and a line break would end a header early: nothing such goes out.
    if (request.target.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        result.error = "the address holds a line break or a NUL character; nothing was sent";
        return result;
    }
    for (const auto &[name, value] : request.headers) {
        if (auto problem = headerProblem(name, value)) {
            result.error = *problem + "; nothing was sent";
            return result;
        }
    }
    CaStore &cas = caStore();
    if (!cas.error.empty()) {
        result.error = cas.error;
        return result;
    }

    // libcurl reuses a connection only for the same host through the same proxy with the same credentials; but it
    // would send on one that the server has begun to close.
    if (m_options.keepConnections && m_handles && m_handles->watch.keptConnectionSpoke())
        m_handles.reset();
    if (!m_handles)
        m_handles = std::make_unique<Handles>();
    if (!m_handles->easy || !m_handles->multi) {
        m_handles.reset();
        result.error = "cannot create an HTTP handle";
        return result;
    }
    CURL *h = m_handles->easy.get();
    curl_easy_reset(h);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CallbackFailure failure;
    BodySink body;
    body.limit = request.maxBodyBytes;
    body.keep = request.keepBodyBytes;
    body.onBody = &request.onBody;
    body.failure = &failure;
    TransferWatch &watch = m_handles->watch;
    watch.reset(failure, h);
    struct FinishWatch {
        TransferWatch &watch;
        ~FinishWatch() { watch.finish(); }
    } finishWatch{watch};
    CaStore::Attachment attachment{&cas, &failure};

    HeaderList headers;
    for (const auto &[name, value] : request.headers)
        appendHeader(headers, name + ": " + value);
    // libcurl would add a form Content-Type to a POST and may ask for 100-continue; neither is ours.
    bool hasContentType = false;
    for (const auto &header : request.headers)
        hasContentType = hasContentType || curl_strequal(header.first.c_str(), "Content-Type");
    if (!hasContentType)
        appendHeader(headers, "Content-Type:");
    appendHeader(headers, "Expect:");

    HeaderList connectTo;
    for (const auto &entry : m_options.connectTo)
        appendHeader(connectTo, entry);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.target.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (m_options.keepConnections) {
        // The guard against a second sending (TransferWatch) is known to hold on HTTP/1.1. A connection idle for
        // longer than common servers keep one (5 s) is not reused: the server may be closing it just then.
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 4L);
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // The store comes from the context callback; nothing is loaded per request.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CaStore::attach);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &attachment);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferWatch::header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &TransferWatch::open);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &watch);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &TransferWatch::close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &watch);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TransferWatch::prepared);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &watch);
    if (connectTo)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

    if (request.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->url.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
        if (request.proxy->user) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy->user->c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    } else {
        // An empty proxy also overrides the environment's proxy variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    if (request.method == "POST" || request.method == "PATCH") {
        const std::string &data = request.body ? *request.body : std::string();
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
        if (request.method == "PATCH")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        result.error = "unsupported method " + request.method;
        return result;
    }

    bool idleExpired = false, givenUp = false;
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code =
        performWatched(m_handles->multi.get(), h, request.idleTimeout, watch, idleExpired, m_giveUp, givenUp);
    if (givenUp) {
        result.error = "given up before its answer came";
        return result;
    }
    if (failure.happened()) {
        result.error = failure.text();
        return result;
    }
    if (watch.resendRefused()) {
        result.error = "sent without an answer: the connection closed after the request went out, before any "
                       "answer came; it was not sent again, as the cloud may have acted on it";
        return result;
    }
    if (code != CURLE_OK) {
        if (idleExpired) {
            result.error = "no data arrived for " + std::to_string(request.idleTimeout.count()) + " s";
            return result;
        }
        if (body.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = "the response body is larger than the limit of " + sizeText(request.maxBodyBytes);
            return result;
        }
        // Once connected, only the total limit is libcurl's to enforce; before, it is whichever came first.
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &connected);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (code == CURLE_OPERATION_TIMEDOUT &&
            (connected > 0 || elapsed + std::chrono::milliseconds(100) >= request.totalTimeout)) {
            result.error =
                "the exchange took longer than the limit of " + std::to_string(request.totalTimeout.count()) + " s";
            return result;
        }
        result.error = curl_easy_strerror(code);
        if (errorBuffer[0] != '\0')
            result.error += std::string(": ") + errorBuffer;
        return result;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.response = HttpResponse{status, std::move(body.bytes)};
    result.response->bodyLeftOut = body.received - result.response->body.size();
    // The last response of the exchange only: a proxy's answer to CONNECT is not the cloud's.
    curl_header *retryAfter = nullptr;
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK && retryAfter)
        result.response->retryAfter = std::string(retryAfter->value).substr(0, kMaxRetryAfterBytes);
    return result;
}
