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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What a worker hands back to the operation's thread: a row's request answered at last, a pause it waits out, or a
// row that never went out because the batch stopped while it waited for its turn.
struct SendEvent {
    enum class Kind { Answered, Paused, NotSent };
    Kind kind = Kind::Answered;
    std::size_t row = 0;
    // Answered: how the sends went. Both: the console lines the sends since the last event would have written
    // (secrets masked).
    CloudWaitResult result;
    std::vector<std::string> traces;
    bool reported = false; // the port reported its lines and error record itself (SentRequest::reported)
    // Paused: the pause. Both: when the last send went out, and (Answered) when its answer came.
    CloudPause pause;
    std::chrono::steady_clock::time_point sentAt;
    std::chrono::steady_clock::time_point answeredAt;
    // The place (its sender) the answer still holds, given back with SendPool::release() once the event has been
    // looked at.
    std::optional<std::size_t> place;
};

class SendPool {
public:
    // As many places as the port has senders, at most `places`, and four times as many workers: a worker whose
    // request the cloud sent back waits without holding a place or a sender, so a burst of such answers leaves
    // workers to send the next rows. With one place, one worker: the rows go one after the other.
    SendPool(RequestPort &port, std::size_t places);
    // Requests under way finish, their waits cut short; none that has not started is sent.
    ~SendPool();
    SendPool(const SendPool &) = delete;
    SendPool &operator=(const SendPool &) = delete;

    std::size_t workers() const { return m_threads.size(); }
    std::size_t places() const { return m_places; }
    // Hands the row's request to a free worker; `where` and `sheetRow` name the row in its pauses. The caller never
    // has more rows handed over and not yet answered than workers().
    void start(std::size_t row, ServiceRequest request, std::string where, std::size_t sheetRow);
    // At most this many requests out at the cloud at once (at least 1, at most places()). A row whose request the
    // cloud sent back holds no place while it waits; the places go to the rows that wait for one in sheet order, so a
    // row sent again goes before later rows.
    void setLimit(std::size_t limit);
    // Gives back the place an answer held (SendEvent::place): call halt() first if the answer stops the batch.
    void release(std::size_t place);
    // Waits until a worker hands something back and returns all that has come, in the order it came. While it
    // waits it asks `stopAsked` every `poll`, also once halted; once that says yes, the pool is halted.
    std::vector<SendEvent> wait(const std::function<bool()> &stopAsked,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // The batch stops: a request under way finishes, a wait ends at once without sending again, nothing else starts.
    void halt();
    // With one place the caller waits out each pause (callerWaits()), on its own thread and through its reporter,
    // as a front end of one sender always has; then the row is sent again once this is called for it, or never when
    // halt() comes first. With more places the workers wait out their pauses themselves.
    bool callerWaits() const { return m_callerWaits; }
    void resume(std::size_t row);

private:
    struct Job {
        std::size_t row = 0;
        ServiceRequest request;
        std::string where;
        std::size_t sheetRow = 0;
    };
    void work();
    SendEvent send(const Job &job);
    void hand(SendEvent event);
    // Waits for a place for the row's send and returns the sender it sends as; nothing when the batch stopped first.
    std::optional<std::size_t> takePlace(std::size_t row);
    void leavePlace(std::size_t sender);
    // With the mutex held: the first row in line looks again whether a place is free; or every row, to stop.
    void wakeFirstInLine();
    void wakeEveryoneInLine();

    RequestPort &m_port;
    std::mutex m_mutex;
    std::condition_variable m_jobAdded;
    std::condition_variable m_eventAdded;
    std::condition_variable m_halting;
    std::deque<Job> m_jobs;
    std::vector<SendEvent> m_events;
    // The rows waiting for a place, in sheet order, each woken on its own: only the first in line may take a place,
    // so waking them all at every freed place only made them queue for the mutex (four workers per place).
    std::map<std::size_t, std::condition_variable> m_waitingForPlace;
    std::vector<std::size_t> m_freeSenders; // one per place not taken
    std::size_t m_places = 1;
    std::size_t m_limit = 1;
    bool m_halted = false;
    bool m_callerWaits = false;
    std::set<std::size_t> m_resumed; // rows the caller let go on after their pauses
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};
