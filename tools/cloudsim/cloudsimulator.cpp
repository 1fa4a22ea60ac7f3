// A local HTTPS server that plays the device cloud: REST user interface and XML handset list, in memory.
#include "cloudsim/cloudsimulator.h"

#include "platform/sockets.h"
#include "text/hex.h"
#include "text/json.h"
#include "text/markup.h"
#include "text/mask.h"

#include "buildconfig.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using json = nlohmann::ordered_json;

// Runs an HTTPS server on its own thread and answers requests through handle(), which records each
// one and chooses between pushing it back, cutting its connection, a scripted answer and an answer
// built from the users and handsets in memory. The Host header picks the REST or the XML side of a
// built answer. Serving threads and callers share users, scripts, records and counters under
// m_mutex, which is not recursive, so helpers that run under it must not lock it again. start()
// and stop() bracket the server's life, and the destructor stops it.
constexpr std::size_t kPageSize = 50;
constexpr std::size_t kServingThreads = 32;
// A scripted body past this size goes out from the script itself, never copied per answer.
constexpr std::size_t kLargeBody = std::size_t(1) << 20;
using text::kSecretMask;

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for most negative values,
    // which a plain char above 0x7F may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "+" becomes a space and every "%XY" its byte; anything else is kept.
std::string formDecode(const std::string &encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < encoded.size() && text::hexDigitValue(encoded[i + 1]) >= 0 &&
                   text::hexDigitValue(encoded[i + 2]) >= 0) {
            // For "%4A" this is 4 * 16 + 10 = 74, the byte "J". A percent sign without two
            // hexadecimal digits behind it, as in "50%", falls to the last branch and is kept.
            out += static_cast<char>(text::hexDigitValue(encoded[i + 1]) * 16 + text::hexDigitValue(encoded[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first value of each query key, decoded.
std::map<std::string, std::string> parseQuery(const std::string &query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        // Without a further "&" the pair runs to the end of the query, and start then lands one
        // past it, which ends the loop. "a=1&b" gives "a" the value "1" and "b" an empty one.
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        // Decoding comes after the splitting, so an escaped "&" or "=" inside a value does not
        // divide it.
        const std::string key = formDecode(pair.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : formDecode(pair.substr(eq + 1));
        // emplace leaves a key that is already there alone, so "x=1&x=2" keeps "1".
        values.emplace(key, value);
        start = end + 1;
    }
    return values;
}

// Accepts a JSON boolean or the texts "true", "1" and "yes" in any case. Every other type counts
// as false, the number 1 included.
bool truthy(const json &value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string()) {
        const std::string text = lower(value.get<std::string>());
        return text == "true" || text == "1" || text == "yes";
    }
    return false;
}

json errorBody(const std::string &why) {
    return json{{"error", why}};
}

// The connection that the calling serving thread works on: the library serves each connection on one thread, from
// its TLS handshake to its close.
struct ServedConnection {
    int socket = -1;
    int requests = 0; // requests taken up on it so far
    SSL *tls = nullptr;
};
// Needs no lock, as each thread has its own. handle() reads it to count the requests on a
// connection and to find the socket to cut.
thread_local ServedConnection t_connection;

// OpenSSL calls this on the thread that performs the handshake, so the assignment reaches that
// thread's own t_connection. Pool threads serve one connection after another; starting again from
// 0 here keeps the count of an earlier connection out of the next.
void noteHandshake(const SSL *ssl, int where, int) {
    if (where & SSL_CB_HANDSHAKE_START)
        t_connection = {SSL_get_fd(ssl), 0, const_cast<SSL *>(ssl)};
}

// Ends both directions of the connection at once, as a cloud that goes away does; what the library writes after
// it fails, and the library closes the connection.
void cutConnection(int socket) {
    platform::shutdownSocket(static_cast<std::intptr_t>(socket));
}

// Works on its own copy and goes down through objects and arrays. A member named "password" is
// masked at any level and whatever its type, so a nested object under that key is replaced whole.
// The recursion is bounded because logRequest() passes in what the depth-limited parser has
// accepted.
json maskedForLog(json value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            it.value() = it.key() == "password" ? json(kSecretMask) : maskedForLog(it.value());
    } else if (value.is_array()) {
        for (auto &element : value)
            element = maskedForLog(element);
    }
    return value;
}

} // namespace

// Compares names without regard to case, as HTTP header names require, and gives the first match
// in the order recorded.
std::optional<std::string> RecordedRequest::header(const std::string &name) const {
    const std::string wanted = lower(name);
    for (const auto &[key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return std::nullopt;
}

// An empty domain falls back to the one set by the build; restHost() and xmlHost() are both formed
// from it.
CloudSimulator::CloudSimulator(CloudSimulatorOptions options) : m_options(std::move(options)) {
    if (m_options.domain.empty())
        m_options.domain = buildconfig::serviceDomain;
}

CloudSimulator::~CloudSimulator() {
    stop();
}

// The server is set up in a local variable and moved into m_server only once its port is bound. A
// certificate that does not load or a port that is taken therefore throws and leaves the simulator
// stopped, so start() can be tried again.
void CloudSimulator::start() {
    if (m_server)
        throw std::runtime_error("the simulator is already running");
    auto server = std::make_unique<httplib::SSLServer>(m_options.certFile.c_str(), m_options.keyFile.c_str());
    if (!server->is_valid())
        throw std::runtime_error("cannot load the certificate " + m_options.certFile + " and key " + m_options.keyFile);
    // The library wants a number here, so "no limit" (0 or less) is passed as the largest one
    // there is.
    server->set_keep_alive_max_count(m_options.requestsPerConnection > 0
                                         ? static_cast<std::size_t>(m_options.requestsPerConnection)
                                         : std::numeric_limits<std::size_t>::max());
    // An answer goes out in pieces (headers, body): without this the body would wait for the client's delayed
    // acknowledgement of the headers on a connection that stays open.
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(static_cast<time_t>(m_options.idleConnectionTimeout.count()));
    // Set before the server listens, so that the handshake of the first connection already fills
    // t_connection.
    SSL_CTX_set_info_callback(server->ssl_context(), &noteHandshake);
    // The library's pool has as few as 8 threads on a small machine; a client may have 16 requests in flight.
    server->new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
    // Every path of every method comes to one handler, with its body read.
    const auto all = [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); };
    server->Get(".*", all).Post(".*", all).Patch(".*", all).Delete(".*", all).Put(".*", all).Options(".*", all);
    // Port 0 lets the system choose a free port. m_port then holds the real one, which connectTo()
    // hands out.
    if (m_options.port == 0) {
        m_port = server->bind_to_any_port(m_options.address);
        if (m_port <= 0)
            throw std::runtime_error("cannot listen on " + m_options.address);
    } else {
        if (!server->bind_to_port(m_options.address, m_options.port))
            throw std::runtime_error("cannot listen on " + m_options.address + ":" + std::to_string(m_options.port));
        m_port = m_options.port;
    }
    {
        // An earlier stop() leaves the flag true, and with it set every scripted delay would end
        // at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    // The move must come before the thread starts, because the thread reaches the server through
    // m_server.
    m_server = std::move(server);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The socket already listens; wait until the accept loop runs so that stop() reaches it.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing when the server is not running, so the destructor may call it after an explicit
// stop. The flag is set and the waiters are woken first: a handler still sitting in a scripted
// delay would hold up the join. m_server is released last, since the listening thread uses it
// until it ends.
void CloudSimulator::stop() {
    if (!m_server)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

// With the cloud "demo" and the domain "example.com" this is "demo.app.example.com", while
// xmlHost() gives "demo.example.com". answer() tells the two interfaces apart by these names
// alone.
std::string CloudSimulator::restHost() const {
    return m_options.cloud + ".app." + m_options.domain;
}

std::string CloudSimulator::xmlHost() const {
    return m_options.cloud + "." + m_options.domain;
}

std::string CloudSimulator::baseUri() const {
    return "https://" + restHost() + "/";
}

std::string CloudSimulator::devicesBaseUri() const {
    return "https://" + xmlHost() + "/";
}

// The form of curl's connect-to entries, host:port:address:port. The two empty fields match any
// host and port, so both host names lead to the simulator without a DNS entry.
std::vector<std::string> CloudSimulator::connectTo() const {
    return {"::" + m_options.address + ":" + std::to_string(m_port)};
}

// Builds a fresh record with a fixed set of members in a fixed order, which ordered_json keeps in
// the answers. Anything else in the input, a password for instance, is dropped. A missing email
// takes the username, a missing "enabled" means true, and "locked" and "isIdpUser" default to
// false.
json CloudSimulator::completeUser(json user, int id) {
    json full;
    full["id"] = id;
    full["username"] = user.value("username", "");
    full["firstName"] = user.value("firstName", "");
    full["lastName"] = user.value("lastName", "");
    full["email"] = user.value("email", full["username"].get<std::string>());
    full["roles"] = user.contains("roles") ? user["roles"] : json::array();
    full["deviceGroups"] = user.contains("deviceGroups") ? user["deviceGroups"] : json::array();
    full["enabled"] = user.contains("enabled") ? truthy(user["enabled"]) : true;
    full["locked"] = user.contains("locked") ? truthy(user["locked"]) : false;
    full["isIdpUser"] = user.contains("isIdpUser") ? truthy(user["isIdpUser"]) : false;
    full["idpUsername"] = user.value("idpUsername", "");
    full["lastLoginAt"] = user.contains("lastLoginAt") ? user["lastLoginAt"] : json(0);
    // The default depends only on the id, so it is the same in every run: id 1 gives
    // 1672617600000, and each further id adds 86400000.
    full["createdAt"] = user.contains("createdAt") ? user["createdAt"] : json(1672531200000LL + id * 86400000LL);
    return full;
}

// Takes the lock itself, so it must not be called with m_mutex held. m_usernames has to follow
// every change of m_users, because answerRest() trusts it to say that a name is absent. A name
// that is already there is not refused here.
void CloudSimulator::addUser(json user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.push_back(completeUser(std::move(user), m_nextId++));
    m_usernames.insert(m_users.back()["username"].get<std::string>());
}

void CloudSimulator::addHandset(Handset handset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handsets.push_back(std::move(handset));
}

void CloudSimulator::generate(int users, int handsets) {
    static const char *firstNames[] = {"Asha", "Bruno", "Chen", "Dara", "Elif", "Femi", "Greta", "Hiro"};
    static const char *lastNames[] = {"Nair", "Costa", "Wei", "Okafor", "Yilmaz", "Adeyemi", "Lund", "Sato"};
    static const char *makers[][3] = {{"Samsung", "Galaxy S23", "Android"},
                                      {"Apple", "iPhone 14", "iOS"},
                                      {"Google", "Pixel 7", "Android"},
                                      {"Apple", "iPad Air", "iOS"},
                                      {"Motorola", "Edge 40", "Android"}};
    static const char *versions[] = {"13", "16.4", "14", "17.1", "12"};
    static const char *statuses[] = {"Available", "Busy", "Offline", "Reserved"};
    static const char *locations[] = {"Pune", "Berlin", "Austin", "Dublin"};
    for (int i = 1; i <= users; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "user%03d@example.com", i);
        json user;
        user["username"] = name;
        user["firstName"] = firstNames[i % 8];
        // The last name changes once every eight users while the first name changes with each, so
        // 64 users pass before a full name repeats.
        user["lastName"] = lastNames[(i / 8) % 8];
        user["email"] = name;
        user["roles"] = i % 5 == 0 ? json::array({"ADMIN", "USER"}) : json::array({"USER"});
        user["deviceGroups"] = json::array({i % 2 ? "Lab A" : "Lab B"});
        user["enabled"] = i % 7 != 0;
        user["locked"] = i % 11 == 0;
        user["isIdpUser"] = i % 3 == 0;
        user["lastLoginAt"] = i % 4 == 0 ? json(0) : json(1678000000000LL + i * 3600000LL);
        addUser(std::move(user));
    }
    for (int i = 1; i <= handsets; ++i) {
        // makers and versions are both indexed by i % 5, so their rows must stay in step: row 1 is
        // an iPhone with "16.4", row 2 a Pixel with "14".
        const auto &maker = makers[i % 5];
        char id[32];
        std::snprintf(id, sizeof id, "HS-%05d", i);
        // (i * 3) % 4 runs through 3, 2, 1, 0, so handset 1 is "Reserved" and any four in a row
        // show all four statuses. The values are matched to the members of Handset by position.
        addHandset({maker[0], maker[1], maker[2], versions[i % 5], statuses[(i * 3) % 4], id,
                    i % 2 ? "1080x2340" : "1170x2532", locations[i % 4]});
    }
}

void CloudSimulator::loadSeed(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the seed file " + path);
    std::stringstream content;
    content << in.rdbuf();
    json seed;
    // A syntax error and too deep a nesting both end up as one exception that names the file.
    try {
        seed = text::parseOrderedJson(content.str());
    } catch (const std::exception &error) {
        throw std::runtime_error("the seed file " + path + " is not JSON: " + error.what());
    }
    // Users are added one by one, so those before a faulty entry stay when it throws. A missing
    // "users" or "handsets" list counts as empty.
    for (const auto &user : seed.value("users", json::array())) {
        if (!user.is_object() || !user.contains("username"))
            throw std::runtime_error("a user of the seed file has no username");
        addUser(user);
    }
    for (const auto &h : seed.value("handsets", json::array())) {
        const auto text = [&h](const char *key) { return h.value(key, std::string()); };
        addHandset({text("manufacturer"), text("model"), text("os"), text("osversion"), text("status"),
                    text("deviceid"), text("resolution"), text("location")});
    }
}

// Gives a copy made under the lock, so the caller can read it while serving threads change the
// stored user.
std::optional<json> CloudSimulator::user(const std::string &username) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &u : m_users)
        if (u["username"] == username)
            return u;
    return std::nullopt;
}

std::vector<json> CloudSimulator::users() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users;
}

void CloudSimulator::answerNext(ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next.push_back(std::move(answer));
}

// Unlike an answer from answerNext(), which is used up by one request, this one serves each
// matching request until it is replaced or cleared. The path is compared as it was sent, without
// the query and with its escapes undecoded. Requests being answered hold their own shared pointer,
// so replacing the entry does not disturb them.
void CloudSimulator::answerPath(const std::string &path, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byPath[path] = std::make_shared<const ScriptedAnswer>(std::move(answer));
}

void CloudSimulator::clearScripts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next.clear();
    m_byPath.clear();
    // Cuts still in the queue will never be made, so they must leave the count or waitForCuts()
    // would wait for them until its limit. With three asked and one already taken by a request,
    // the count falls from 3 to 1.
    m_cutsAsked -= m_cuts.size();
    m_cuts.clear();
}

void CloudSimulator::cutNext(ConnectionCut cut) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cuts.push_back(cut);
    ++m_cutsAsked;
}

// Cuts are made on serving threads, some only while the body is being sent, so a caller that needs
// them done has to wait. Gives false when the limit passes first, and true at once when none are
// outstanding.
bool CloudSimulator::waitForCuts(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cutMade.wait_for(lock, limit, [this] { return m_cutsMade >= m_cutsAsked; });
}

void CloudSimulator::setTokenState(TokenState state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenState = state;
}

std::vector<RecordedRequest> CloudSimulator::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CloudSimulator::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void CloudSimulator::handle(const httplib::Request &req, httplib::Response &res) {
    // Slept through without the lock, so requests in flight wait side by side and not one after
    // another. stop() does not shorten this pause.
    if (m_options.latency.count() > 0)
        std::this_thread::sleep_for(m_options.latency);
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target.empty() ? req.path : req.target;
    recorded.path = recorded.target.substr(0, recorded.target.find('?'));
    recorded.host = req.get_header_value("Host");
    // The library may add these four itself to describe the connection; they are left out so that
    // the record holds what the client sent.
    for (const auto &[name, value] : req.headers)
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
            recorded.headers.emplace_back(name, value);
    recorded.body = req.body;
    recorded.clientPort = req.remote_port;
    // The value before the increment: 0 for the first request on a connection, 1 for the second.
    recorded.earlierOnConnection = t_connection.requests++;
    // Taken after the latency but before any scripted delay, so it does not include the time that
    // a script holds the answer back.
    recorded.answeredAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    // Shared, not copied: a scripted body may be hundreds of megabytes, answered to many requests at once.
    std::shared_ptr<const ScriptedAnswer> scripted;
    std::optional<Reply> pushedBack;
    std::optional<ConnectionCut> cut;
    std::size_t index = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The place of this request in m_requests, through which its status is filled in below.
        // The record goes in before the answer is made, so requests() shows it even while a script
        // delays it.
        index = m_requests.size();
        pushedBack = pushBack(std::chrono::steady_clock::now());
        recorded.pushedBack = pushedBack.has_value();
        // A cut waits for a connection that has already carried a request, so the client loses one
        // it was reusing. A first request, or one that is pushed back, leaves the queue as it is.
        if (!pushedBack && recorded.earlierOnConnection > 0 && !m_cuts.empty()) {
            cut = m_cuts.front();
            m_cuts.pop_front();
            recorded.cut = true;
        }
        m_requests.push_back(recorded);
        if (pushedBack || cut) {
            // Scripts wait for a request that the cloud takes up and answers.
        } else if (!m_next.empty()) {
            // The queue goes before the answers by path, and taking the entry out under the lock
            // gives it to one request only.
            scripted = std::make_shared<const ScriptedAnswer>(std::move(m_next.front()));
            m_next.pop_front();
        } else if (auto it = m_byPath.find(recorded.path); it != m_byPath.end()) {
            scripted = it->second;
        }
        // wait_for releases the mutex while it waits, so other requests go on meanwhile. stop()
        // ends the wait early, and the answer is then still sent.
        if (scripted && scripted->delay.count() > 0)
            m_stopped.wait_for(lock, scripted->delay, [this] { return m_stopping; });
    }

    // A scripted reply leaves its body empty here, because the body is sent from the shared script
    // further down. answer() locks m_mutex itself, which is why it is called after the block above
    // has released it.
    Reply reply;
    if (pushedBack)
        reply = *pushedBack;
    else if (scripted)
        reply = {scripted->status, std::string(), scripted->contentType, scripted->headers};
    else
        reply = answer(recorded);

    res.status = reply.status;
    for (const auto &[name, value] : reply.headers)
        res.set_header(name, value);
    const auto cutMade = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cutsMade;
        m_cutMade.notify_all();
    };
    // The request has been carried out by this point: a POST whose connection is cut here has
    // still added its user, though the client never hears of it.
    if (cut == ConnectionCut::BeforeAnswer) {
        cutConnection(t_connection.socket);
        cutMade();
        res.set_content(reply.body, reply.contentType.c_str());
    } else if (cut) {
        // The headers and the first half of the body go out (or all of it), then the connection ends.
        const auto body = std::make_shared<std::string>(reply.body);
        // The provider below runs after handle() has returned, so it holds the body through a
        // shared pointer and the socket and TLS handle by value.
        const int socket = t_connection.socket;
        // Only AfterAnswer says goodbye in TLS. In the other cases the connection just ends, which
        // a client can tell from an orderly close.
        SSL *notice = cut == ConnectionCut::AfterAnswer ? t_connection.tls : nullptr;
        const bool whole = cut == ConnectionCut::AfterAnswer || cut == ConnectionCut::AfterAnswerWithoutNotice;
        // The full size is announced even when half is sent, so the client can see that the body
        // is short: of 101 bytes it gets 50.
        res.set_content_provider(
            body->size(), reply.contentType,
            [body, socket, notice, whole, cutMade](std::size_t, std::size_t, httplib::DataSink &sink) {
                sink.write(body->data(), whole ? body->size() : body->size() / 2);
                // The close notice has to go out before the socket is shut down, as nothing can be
                // written afterwards.
                if (notice)
                    SSL_shutdown(notice);
                cutConnection(socket);
                cutMade();
                return whole;
            });
    } else if (scripted && (scripted->bodyDelay.count() > 0 || scripted->trickleBytes > 0 || scripted->chunked ||
                            scripted->body.size() > kLargeBody))
        sendPaced(scripted, res);
    else
        res.set_content(scripted ? scripted->body : reply.body, reply.contentType.c_str());
    // The status meant for the client, recorded even when a cut kept it from arriving.
    recorded.status = reply.status;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index < m_requests.size())
            m_requests[index].status = reply.status;
    }
    logRequest(recorded);
}

void CloudSimulator::sendPaced(const std::shared_ptr<const ScriptedAnswer> &answer, httplib::Response &res) {
    // The headers go out before the provider is first asked for the body.
    const auto waitUnlessStopping = [this](std::chrono::milliseconds pause) {
        // True when the whole pause has passed, false when stop() broke it off. The provider then
        // returns false, which makes the library give up the answer, so a slow body does not hold
        // up the shutdown.
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_stopped.wait_for(lock, pause, [this] { return m_stopping; });
    };
    // The library calls this again and again with the offset reached so far. The captured shared
    // pointer keeps the body alive if clearScripts() or a new answerPath() drops the script in the
    // meantime.
    const auto provide = [answer, waitUnlessStopping](std::size_t offset, httplib::DataSink &sink) {
        const std::string &body = answer->body;
        if (offset == 0 && answer->bodyDelay.count() > 0 && !waitUnlessStopping(answer->bodyDelay))
            return false;
        if (offset >= body.size()) {
            // A chunked answer has no length at which the library could stop, so it asks once more
            // past the end and done() closes the stream.
            sink.done();
            return true;
        }
        std::size_t piece = body.size() - offset;
        if (answer->trickleBytes > 0) {
            // With trickleBytes 100, a body of 250 goes out as 100, 100 and 50. The interval is
            // waited before each piece but the first, so twice here.
            piece = std::min(piece, answer->trickleBytes);
            if (answer->trickleInterval.count() > 0 && offset > 0 && !waitUnlessStopping(answer->trickleInterval))
                return false;
        }
        return sink.write(body.data() + offset, piece);
    };
    if (answer->chunked)
        res.set_chunked_content_provider(answer->contentType, provide);
    else
        res.set_content_provider(
            answer->body.size(), answer->contentType,
            [provide](std::size_t offset, std::size_t, httplib::DataSink &sink) { return provide(offset, sink); });
}

// The caller holds m_mutex. m_requestCount counts every request, those sent back too, so with
// busyEvery 3 the requests 3, 6 and 9 get a 503. When both reasons apply, busy wins.
std::optional<CloudSimulator::Reply> CloudSimulator::pushBack(std::chrono::steady_clock::time_point now) {
    ++m_requestCount;
    // The window slides and is not reset each second. With a limit of 2 and requests taken on at
    // 0.0 s and 0.3 s, one at 0.5 s gets a 429, and one at 1.0 s passes because the first has just
    // left.
    while (!m_window.empty() && now - m_window.front() >= std::chrono::seconds(1))
        m_window.pop_front();
    const bool busy = m_options.busyEvery > 0 && m_requestCount % m_options.busyEvery == 0;
    const bool limited = m_options.rateLimit > 0 && m_window.size() >= static_cast<std::size_t>(m_options.rateLimit);
    // The limit is on the work the cloud takes on: a request sent back does not use up the second.
    if (m_options.rateLimit > 0 && !busy && !limited)
        m_window.push_back(now);
    const std::vector<std::pair<std::string, std::string>> retryAfter{{"Retry-After", "1"}};
    if (busy)
        return Reply{503, errorBody("The cloud is busy; try again later").dump(), "application/json", retryAfter};
    if (limited)
        return Reply{
            429, errorBody("Too many requests: at most " + std::to_string(m_options.rateLimit) + " a second").dump(),
            "application/json", retryAfter};
    return std::nullopt;
}

// Runs under the lock taken in answer(). The expired state comes first and refuses even the right
// token. When no token is configured, any token that is not empty will do.
std::optional<CloudSimulator::Reply> CloudSimulator::tokenFailure(const std::optional<std::string> &token) const {
    if (m_tokenState == TokenState::Expired)
        return Reply{401, errorBody("Offline user session not found").dump(), "application/json", {}};
    if (!token || token->empty() || (!m_options.token.empty() && *token != m_options.token))
        return Reply{
            401, json{{"error", "unauthorized"}, {"message", "bad credentials"}}.dump(), "application/json", {}};
    return std::nullopt;
}

CloudSimulator::Reply CloudSimulator::answer(const RecordedRequest &request) {
    std::string host = lower(request.host);
    // The port is cut off, because a client may send the host with or without it.
    host = host.substr(0, host.find(':'));
    const auto q = request.target.find('?');
    const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);

    // Held until the answer is complete, so each request sees and changes the users as one step.
    // answerRest() and answerXml() rely on it and must not call addUser(), user() or users().
    std::lock_guard<std::mutex> lock(m_mutex);
    if (host == lower(restHost()))
        return answerRest(request, query);
    if (host == lower(xmlHost()))
        return answerXml(request, query);
    return {404, errorBody("Unknown host " + request.host).dump(), "application/json", {}};
}

CloudSimulator::Reply CloudSimulator::answerRest(const RecordedRequest &request, const std::string &query) {
    const auto reply = [](int status, const json &body) { return Reply{status, body.dump(), "application/json", {}}; };
    if (auto failure = tokenFailure(request.header("Tessaron-Authorization")))
        return *failure;

    // A name missing from m_usernames is answered without walking the list. The iterator is good
    // only until m_users is next changed.
    const auto findUser = [this](const std::string &username) {
        if (!m_usernames.count(username))
            return m_users.end();
        return std::find_if(m_users.begin(), m_users.end(), [&](const json &u) { return u["username"] == username; });
    };

    if (request.path == "/api/v1/users") {
        if (request.method == "DELETE") {
            const auto params = parseQuery(query);
            const auto it = params.find("username");
            if (it == params.end() || it->second.empty())
                return reply(400, errorBody("The query needs a username"));
            auto user = findUser(it->second);
            if (user == m_users.end())
                return reply(404, errorBody("User not found: " + it->second));
            // Erasing through the iterator takes out a single entry, to match the single user
            // erased next. The find cannot fail, since findUser() has just met the name.
            m_usernames.erase(m_usernames.find(it->second));
            m_users.erase(user);
            return reply(200, json{{"message", "User removed"}, {"username", it->second}});
        }
        if (request.method != "POST" && request.method != "PATCH")
            return reply(405, errorBody("Method " + request.method + " is not allowed here"));
        json body;
        try {
            body = text::parseOrderedJson(request.body);
        } catch (const std::exception &) {
            return reply(400, errorBody("The body is not valid JSON"));
        }
        if (!body.is_object())
            return reply(400, errorBody("The body must be a JSON object"));
        if (!body.contains("username") || !body["username"].is_string() || body["username"].get<std::string>().empty())
            return reply(400, errorBody("The member username is required"));
        for (const char *list : {"roles", "deviceGroups"})
            if (body.contains(list) && !body[list].is_array())
                return reply(400, errorBody(std::string("The member ") + list + " must be an array"));
        const std::string username = body["username"].get<std::string>();
        auto existing = findUser(username);
        if (request.method == "POST") {
            if (existing != m_users.end())
                return reply(400, errorBody("User already exists: " + username));
            // One of three things is enough: a true isIdpUser, a password that is not empty, or a
            // true tempPassword. The password itself is only checked here, as completeUser() does
            // not keep it.
            if (!truthy(body.value("isIdpUser", json(false))) && body.value("password", std::string()).empty() &&
                !truthy(body.value("tempPassword", json(false))))
                return reply(400, errorBody("A password is required for a user that is not an IdP user"));
            // Added directly and not through addUser(), which would lock the mutex that answer()
            // already holds.
            m_users.push_back(completeUser(body, m_nextId++));
            m_usernames.insert(username);
            return reply(200, m_users.back());
        }
        if (existing == m_users.end())
            return reply(404, errorBody("User not found: " + username));
        json &stored = *existing;
        // Members outside these two lists are passed over without an error, so a PATCH cannot
        // change the id and does not store a password. Members that the body leaves out keep their
        // values.
        for (const char *key : {"firstName", "lastName", "email", "roles", "deviceGroups", "idpUsername"})
            if (body.contains(key))
                stored[key] = body[key];
        // Goes through truthy(), so that the stored flag is a boolean even when the body says
        // "yes".
        for (const char *key : {"enabled", "isIdpUser", "locked"})
            if (body.contains(key))
                stored[key] = truthy(body[key]);
        return reply(200, stored);
    }
    if (request.path == "/api/v1/users/search") {
        if (request.method != "GET")
            return reply(405, errorBody("Method " + request.method + " is not allowed here"));
        const auto params = parseQuery(query);
        std::size_t skip = 0;
        if (auto it = params.find("_skip"); it != params.end()) {
            const std::string &text = it->second;
            if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
                return reply(400, errorBody("_skip must be a whole number"));
            skip = static_cast<std::size_t>(std::stoull(text));
        }
        json page;
        // With 120 users, _skip 0 and 50 give full pages marked truncated, and _skip 100 gives the
        // last 20 with false. A _skip at or past the end gives an empty list.
        page["truncated"] = skip + kPageSize < m_users.size();
        page["users"] = json::array();
        for (std::size_t i = skip; i < m_users.size() && i < skip + kPageSize; ++i)
            page["users"].push_back(m_users[i]);
        return reply(200, page);
    }
    return reply(404, errorBody("No such resource: " + request.path));
}

CloudSimulator::Reply CloudSimulator::answerXml(const RecordedRequest &request, const std::string &query) {
    const auto xmlError = [](int status, const std::string &why) {
        return Reply{status,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error>" + text::escapeMarkup(why) + "</error>\n",
                     "text/xml",
                     {}};
    };
    if (request.path != "/services/handsets")
        return xmlError(404, "No such resource: " + request.path);
    if (request.method != "POST")
        return xmlError(405, "Method " + request.method + " is not allowed here");
    const auto params = parseQuery(query);
    const auto token = params.find("securityToken");
    // This interface takes the token from the query, not from a header. The JSON text of the
    // failure becomes the escaped content of the XML error element.
    if (auto failure = tokenFailure(token == params.end() ? std::nullopt : std::optional<std::string>(token->second)))
        return xmlError(failure->status, failure->body);
    const auto operation = params.find("operation");
    if (operation == params.end() || operation->second != "list")
        return xmlError(400, "Unknown operation");

    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<handsets count=\"" + std::to_string(m_handsets.size()) + "\">\n";
    for (const auto &h : m_handsets) {
        xml += "  <handset>\n";
        // Pairs each element name with a pointer to its text, which avoids copying the strings.
        // The order here is the order in the document.
        const std::pair<const char *, const std::string *> elements[] = {
            {"manufacturer", &h.manufacturer}, {"model", &h.model},      {"os", &h.os},
            {"osversion", &h.osversion},       {"status", &h.status},    {"deviceid", &h.deviceid},
            {"resolution", &h.resolution},     {"location", &h.location}};
        for (const auto &[name, value] : elements)
            xml += std::string("    <") + name + ">" + text::escapeMarkup(*value) + "</" + name + ">\n";
        xml += "  </handset>\n";
    }
    xml += "</handsets>\n";
    return {200, xml, "text/xml", {}};
}

// Locks m_mutex itself for the writing, so handle() calls it after releasing the lock.
void CloudSimulator::logRequest(const RecordedRequest &request) {
    if (m_options.logFile.empty())
        return;
    json line;
    line["method"] = request.method;
    std::string target = request.target;
    if (const auto pos = target.find("securityToken="); pos != std::string::npos) {
        // 14 is the length of "securityToken=". The value runs to the next "&" or to the end, so
        // "securityToken=abc&operation=list" keeps its second part.
        const auto start = pos + 14;
        target.replace(start, std::min(target.find('&', start), target.size()) - start, kSecretMask);
    }
    line["target"] = target;
    line["host"] = request.host;
    json headers = json::object();
    // An object holds one value per name, so a header sent twice is logged with its last value.
    for (const auto &[name, value] : request.headers)
        headers[name] = lower(name) == "tessaron-authorization" || lower(name) == "proxy-authorization"
                            ? std::string(kSecretMask)
                            : value;
    line["headers"] = headers;
    // A body that does not parse, such as the empty one of a GET, is logged as plain text.
    try {
        line["body"] = maskedForLog(text::parseOrderedJson(request.body));
    } catch (const std::exception &) {
        line["body"] = request.body;
    }
    line["status"] = request.status;
    line["answeredAtMs"] = request.answeredAtMs;
    line["clientPort"] = request.clientPort;
    line["earlierOnConnection"] = request.earlierOnConnection;
    line["pushedBack"] = request.pushedBack;
    line["cut"] = request.cut;
    // Keeps lines from different serving threads from running into each other. The file is opened
    // anew for each line and appended to.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ofstream out(m_options.logFile, std::ios::app | std::ios::binary);
    // The replace handler writes U+FFFD for bytes that are not UTF-8; by default dump() would
    // throw on them, and a request body may hold any bytes.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}
