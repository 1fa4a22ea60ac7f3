// Worker threads that send a batch's requests through a port with several senders; only the operation's thread
// reports, from what the workers hand back.
#pragma once

#include "operations/ports.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// What a worker hands back to the operation's thread: the request of one row, sent.
struct SendEvent {
    std::size_t row = 0;
    SentRequest sent;
};

class SendPool {
public:
    // One worker per sender of the port, at most `workers`.
    SendPool(RequestPort &port, std::size_t workers);
    // Requests under way finish; none that has not started is sent.
    ~SendPool();
    SendPool(const SendPool &) = delete;
    SendPool &operator=(const SendPool &) = delete;

    std::size_t workers() const { return m_threads.size(); }
    // Hands the row's request to a free worker. The caller never has more requests under way than workers().
    void start(std::size_t row, ServiceRequest request);
    // Waits until a worker hands something back and returns all that has come. While it waits it asks `stopAsked`
    // every `poll`; once that says yes, the pool is halted.
    std::vector<SendEvent> wait(const std::function<bool()> &stopAsked,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // The batch stops: a request under way finishes, nothing else starts.
    void halt();

private:
    struct Job {
        std::size_t row = 0;
        ServiceRequest request;
    };
    void work(std::size_t sender);
    SentRequest send(std::size_t sender, const ServiceRequest &request);

    RequestPort &m_port;
    std::mutex m_mutex;
    std::condition_variable m_jobAdded;
    std::condition_variable m_eventAdded;
    std::deque<Job> m_jobs;
    std::vector<SendEvent> m_events;
    bool m_halted = false;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};
