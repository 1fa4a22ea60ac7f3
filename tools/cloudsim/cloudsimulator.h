// A local HTTPS server that plays the device cloud: REST user interface and XML handset list, in memory.
//
// Use in a test:
//     CloudSimulatorOptions options;
//     options.certFile = ...; options.keyFile = ...;   // PEM files of the server certificate and its key
//     options.token = "made-up-token";                 // the one token accepted (empty: any non-empty token)
//     CloudSimulator sim(options);
//     sim.start();                                     // binds options.address, a free port when port is 0
//     HttpClient client({{}, caFile, sim.connectTo()});  // every host name reaches the simulator
//     ... send to "https://" + sim.restHost() + "/api/v1/users" ...
//     sim.requests();                                  // what arrived, in order
// The destructor stops the server.
//
// Hosts (by the Host header, port ignored, letter case ignored):
//   <cloud>.app.<domain>  REST:  POST   /api/v1/users               create (JSON user body, `username` required)
//                                PATCH  /api/v1/users               change the user named by `username`
//                                DELETE /api/v1/users?username=X    remove
//                                GET    /api/v1/users/search?_skip=N  a page of 50: {"truncated":..,"users":[..]}
//                         token in the "Tessaron-Authorization" header
//   <cloud>.<domain>      XML:   POST   /services/handsets?operation=list&securityToken=T
//                         answers <handsets><handset><manufacturer>..</manufacturer>...</handset>...</handsets>
// Answers: 200 with a JSON body on success; 400 (bad body, user exists), 404 (no such user, path or host) or
// 405 (method) with {"error": "<why>"}. A wrong or missing token gets 401 with a body holding "bad credentials";
// with setTokenState(Expired) every request gets 401 with "Offline user session not found".
// A busy cloud (options rateLimit and busyEvery) answers some requests 429 or 503 with "Retry-After: 1" before
// anything else is looked at: such a request did nothing, and no scripted answer is used up by it.
// Up to 32 connections are served at once. A connection carries up to `requestsPerConnection` requests (the last
// answer says "Connection: close") and is closed after `idleConnectionTimeout` (5 s) without a request.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

struct CloudSimulatorOptions {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
    std::string certFile;
    std::string keyFile;
    std::string domain;                   // empty: the build's service domain
    std::string cloud = "acme";           // the cloud name served
    std::string token;                    // the accepted token; empty accepts any non-empty token
    std::string logFile;                  // if set, one JSON line per request is appended (secrets masked)
    std::chrono::milliseconds latency{0}; // every answer waits this long first, like a distant cloud
    // At most this many requests are acted on within any one second (those sent back do not count); past it a
    // request is answered 429 Too Many Requests. 0: no limit.
    int rateLimit = 0;
    // Every busyEvery-th request (counted over all requests) is answered 503 Service Unavailable. 0: never.
    int busyEvery = 0;
    // A connection carries at most this many requests; the answer to the last says "Connection: close". 0: no limit.
    int requestsPerConnection = 100;
    // A connection without a request for this long is closed (and stop() waits as long for one that is kept).
    std::chrono::seconds idleConnectionTimeout{5};
};

// How a connection is cut under a request that the simulator has acted on: before any byte of the answer, or
// after the headers and half of the body. Or closed once the whole answer is out, without a "Connection: close"
// in it, as a server closes a connection it no longer keeps: with TLS's close notice before the end of the stream,
// or with the end alone.
enum class ConnectionCut { BeforeAnswer, InBody, AfterAnswer, AfterAnswerWithoutNotice };

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;                                       // as on the request line
    std::string path;                                         // target without the query
    std::string host;                                         // the Host header
    std::vector<std::pair<std::string, std::string>> headers; // as sent, ordered by name
    std::string body;                                         // exact bytes
    int status = 0;     // the status answered (0 while the answer is still delayed)
    int clientPort = 0; // the client's port: a new one means a new connection
    // When the simulator took up the request to answer it (after the latency), in milliseconds since 1970.
    long long answeredAtMs = 0;
    // Answered 429 or 503 by the busy cloud: the request did nothing.
    bool pushedBack = false;
    // The connection was cut under the answer, or after it (cutNext); the request was acted on all the same.
    bool cut = false;
    // How many requests its connection had carried before this one.
    int earlierOnConnection = 0;

    // The value of the first header of that name (letter case ignored), if any.
    std::optional<std::string> header(const std::string &name) const;
};

// A fixed answer that replaces the simulator's own.
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // extra headers, e.g. Location
    std::chrono::milliseconds delay{0};                       // wait this long before sending anything
    // How the body goes out: after a pause behind the headers, in pieces of `trickleBytes` (0: in one piece) with
    // a pause of `trickleInterval` between them, chunked without a Content-Length or with one.
    std::chrono::milliseconds bodyDelay{0};
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds trickleInterval{0};
    bool chunked = false;
};

// One handset of the XML list: the eight elements that the devices export reads.
struct Handset {
    std::string manufacturer, model, os, osversion, status, deviceid, resolution, location;
};

enum class TokenState { Valid, Expired };

class CloudSimulator {
public:
    explicit CloudSimulator(CloudSimulatorOptions options);
    ~CloudSimulator();
    CloudSimulator(const CloudSimulator &) = delete;
    CloudSimulator &operator=(const CloudSimulator &) = delete;

    // Starts serving on a thread of its own; throws std::runtime_error when the port or certificate fails.
    void start();
    // Stops serving; a delayed answer under way is cut short. Safe to call twice.
    void stop();

    int port() const { return m_port; }
    std::string restHost() const; // "<cloud>.app.<domain>"
    std::string xmlHost() const;  // "<cloud>.<domain>"
    std::string baseUri() const;  // "https://<restHost>/"
    std::string devicesBaseUri() const;
    // CURLOPT_CONNECT_TO entries that send every host and port to the simulator.
    std::vector<std::string> connectTo() const;

    // Data. A user is a JSON object with at least `username`; missing members of the export are filled in.
    void addUser(nlohmann::ordered_json user);
    void addHandset(Handset handset);
    // Deterministic made-up data: users user001@example.com..., handsets with varied statuses.
    void generate(int users, int handsets);
    // A JSON file {"users": [...], "handsets": [{"manufacturer": ..., ...}]}; throws std::runtime_error.
    void loadSeed(const std::string &path);
    std::optional<nlohmann::ordered_json> user(const std::string &username) const;
    std::vector<nlohmann::ordered_json> users() const;

    // Scripting. answerNext queues answers for the next requests, whatever their path; answerPath answers every
    // request to a path (without query) until clearScripts. A queued answer wins over a path answer.
    void answerNext(ScriptedAnswer answer);
    void answerPath(const std::string &path, ScriptedAnswer answer);
    void clearScripts();
    void setTokenState(TokenState state);
    // The next request that arrives on a connection which has carried an earlier one (a kept connection) is acted on
    // as usual, and then its connection is cut as given. Each call cuts one more request.
    void cutNext(ConnectionCut cut);
    // Waits until every cut asked for so far has been made (the connection ended), at most `limit`; false if not.
    bool waitForCuts(std::chrono::milliseconds limit) const;

    // Inspection.
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    void handle(const httplib::Request &req, httplib::Response &res);
    // Sends a scripted answer's body without copying it, paced as the answer says.
    void sendPaced(const std::shared_ptr<const ScriptedAnswer> &answer, httplib::Response &res);
    Reply answer(const RecordedRequest &request);
    Reply answerRest(const RecordedRequest &request, const std::string &query);
    Reply answerXml(const RecordedRequest &request, const std::string &query);
    std::optional<Reply> tokenFailure(const std::optional<std::string> &token) const;
    std::optional<Reply> pushBack(std::chrono::steady_clock::time_point now);
    void logRequest(const RecordedRequest &request);
    static nlohmann::ordered_json completeUser(nlohmann::ordered_json user, int id);

    CloudSimulatorOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::vector<nlohmann::ordered_json> m_users;
    std::unordered_multiset<std::string> m_usernames; // those of m_users: a create need not look through them all
    std::vector<Handset> m_handsets;
    int m_nextId = 1;
    std::deque<ScriptedAnswer> m_next;
    std::deque<ConnectionCut> m_cuts;
    std::size_t m_cutsAsked = 0, m_cutsMade = 0;
    mutable std::condition_variable m_cutMade;
    std::map<std::string, std::shared_ptr<const ScriptedAnswer>> m_byPath;
    TokenState m_tokenState = TokenState::Valid;
    std::vector<RecordedRequest> m_requests;
    long long m_requestCount = 0;                               // every request so far, for busyEvery
    std::deque<std::chrono::steady_clock::time_point> m_window; // requests acted on within the last second
};
