// Worker threads that send a batch's requests through a port with several senders, each honouring the cloud's
// waits; only the operation's thread reports, from what the workers hand back.
#pragma once

#include "operations/cloudwait.h"
#include "operations/ports.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a worker hands back to the operation's thread: a row's request answered at last, or a pause it waits out.
struct SendEvent {
    enum class Kind { Answered, Paused };
    Kind kind = Kind::Answered;
    std::size_t row = 0;
    // Answered: how the sends went, and the console lines they would have written (secrets masked).
    CloudWaitResult result;
    std::vector<std::string> traces;
    // Paused: the pause, and when the send that was asked to wait went out.
    CloudPause pause;
    std::chrono::steady_clock::time_point sentAt;
};

class SendPool {
public:
    // One worker per sender of the port, at most `workers`.
    SendPool(RequestPort &port, std::size_t workers);
    // Requests under way finish, their waits cut short; none that has not started is sent.
    ~SendPool();
    SendPool(const SendPool &) = delete;
    SendPool &operator=(const SendPool &) = delete;

    std::size_t workers() const { return m_threads.size(); }
    // Hands the row's request to a free worker; `where` and `sheetRow` name the row in its pauses. The caller never
    // has more requests under way than workers().
    void start(std::size_t row, ServiceRequest request, std::string where, std::size_t sheetRow);
    // Waits until a worker hands something back and returns all that has come, in the order it came. While it
    // waits it asks `stopAsked` every `poll`; once that says yes, the pool is halted.
    std::vector<SendEvent> wait(const std::function<bool()> &stopAsked,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // The batch stops: a request under way finishes, a wait ends at once without sending again, nothing else starts.
    void halt();

private:
    struct Job {
        std::size_t row = 0;
        ServiceRequest request;
        std::string where;
        std::size_t sheetRow = 0;
    };
    void work(std::size_t sender);
    SendEvent send(std::size_t sender, const Job &job);
    void hand(SendEvent event);

    RequestPort &m_port;
    std::mutex m_mutex;
    std::condition_variable m_jobAdded;
    std::condition_variable m_eventAdded;
    std::condition_variable m_halting;
    std::deque<Job> m_jobs;
    std::vector<SendEvent> m_events;
    bool m_halted = false;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};
