// HTTP over libcurl.
#include "service/httpclient.h"

#include "buildconfig.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <mutex>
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

size_t collectBody(char *data, size_t size, size_t count, void *userdata) {
    static_cast<std::string *>(userdata)->append(data, size * count);
    return size * count;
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
                        bool &idleExpired, const std::function<void()> &waitHook) {
    idleExpired = false;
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
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multiHandle, &running) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        if (running == 0)
            break;
        curl_off_t ready = 0, down = 0, up = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
        if (ready > 0) {
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
            const auto now = Clock::now();
            if (!lastActivity || down != lastDown || up != lastUp) {
                lastActivity = now;
                lastDown = down;
                lastUp = up;
            } else if (now - *lastActivity >= idleLimit) {
                idleExpired = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
        }
        if (curl_multi_poll(multiHandle, nullptr, 0, 100, nullptr) != CURLM_OK)
            return CURLE_OUT_OF_MEMORY;
        if (waitHook)
            waitHook();
    }
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multiHandle, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    return CURLE_RECV_ERROR;
}

} // namespace

// The handles are kept from one request to the next only to spare their set-up; every request resets all options,
// and connections, TLS sessions and DNS entries are not kept (see send).
struct HttpClient::Handles {
    EasyHandle easy{curl_easy_init()};
    MultiHandle multi{curl_multi_init()};
};

// One parsed certificate store, shared by the TLS context of every request of the client.
struct HttpClient::CaStore {
    X509_STORE *store = nullptr;
    std::string error;

    CaStore(const std::vector<std::string> &extraFiles) {
        store = X509_STORE_new();
        if (!store)
            throw std::bad_alloc();
        const std::string platformFile = curlDefaultCaFile();
        if (platformFile.empty() || X509_STORE_load_file(store, platformFile.c_str()) != 1)
            X509_STORE_set_default_paths(store);
        for (const auto &file : extraFiles) {
            if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1)
                error = "cannot load the CA file " + file;
        }
    }
    ~CaStore() { X509_STORE_free(store); }
    CaStore(const CaStore &) = delete;
    CaStore &operator=(const CaStore &) = delete;

    static CURLcode attach(CURL *, void *sslCtx, void *self) {
        auto *ctx = static_cast<SSL_CTX *>(sslCtx);
        SSL_CTX_set1_cert_store(ctx, static_cast<CaStore *>(self)->store);
        return CURLE_OK;
    }
};

HttpClient::HttpClient() {
    initCurlOnce();
}

HttpClient::~HttpClient() = default;

void HttpClient::setTestTrust(const std::string &caFile, std::vector<std::string> connectTo) {
    m_testCaFile = caFile;
    m_connectTo = std::move(connectTo);
    m_caStore.reset();
}

HttpClient::CaStore &HttpClient::caStore() {
    if (!m_caStore)
        m_caStore = std::make_unique<CaStore>(std::vector<std::string>{buildconfig::extraCaFile, m_testCaFile});
    return *m_caStore;
}

HttpResult HttpClient::send(const HttpRequest &request) {
    HttpResult result;
    CaStore &cas = caStore();
    if (!cas.error.empty()) {
        result.error = cas.error;
        return result;
    }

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
    std::string body;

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
    for (const auto &entry : m_connectTo)
        appendHeader(connectTo, entry);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.target.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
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
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &cas);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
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

    bool idleExpired = false;
    const CURLcode code = performWatched(m_handles->multi.get(), h, request.idleTimeout, idleExpired, m_waitHook);
    if (code != CURLE_OK) {
        if (idleExpired) {
            result.error = "no data arrived for " + std::to_string(request.idleTimeout.count()) + " s";
            return result;
        }
        result.error = curl_easy_strerror(code);
        if (errorBuffer[0] != '\0')
            result.error += std::string(": ") + errorBuffer;
        return result;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.response = HttpResponse{status, std::move(body)};
    return result;
}
