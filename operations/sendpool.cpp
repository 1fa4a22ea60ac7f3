// Worker threads that send a batch's requests.
#include "operations/sendpool.h"

#include <algorithm>

SendPool::SendPool(RequestPort &port, std::size_t places) : m_port(port) {
    m_places = std::max<std::size_t>(1, std::min(places, port.senders()));
    m_limit = m_places;
    for (std::size_t sender = m_places; sender > 0; --sender)
        m_freeSenders.push_back(sender - 1);
    // One sender sends strictly one row after the other, its waits included, as the window always has.
    m_callerWaits = m_places == 1;
    const std::size_t workers = m_callerWaits ? 1 : 4 * m_places;
    m_threads.reserve(workers);
    for (std::size_t worker = 0; worker < workers; ++worker)
        m_threads.emplace_back([this] { work(); });
}

SendPool::~SendPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_halted = true;
        wakeEveryoneInLine();
    }
    m_jobAdded.notify_all();
    m_halting.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void SendPool::start(std::size_t row, ServiceRequest request, std::string where, std::size_t sheetRow) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back({row, std::move(request), std::move(where), sheetRow});
    }
    m_jobAdded.notify_one();
}

std::vector<SendEvent> SendPool::wait(const std::function<bool()> &stopAsked, std::chrono::milliseconds poll) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_events.empty()) {
        if (m_eventAdded.wait_for(lock, poll, [this] { return !m_events.empty(); }))
            break;
        // Asked after the halt too: the caller watches how long the requests under way take after the stop.
        lock.unlock();
        const bool stop = stopAsked();
        lock.lock();
        if (stop && !m_halted) {
            m_halted = true;
            m_halting.notify_all();
            wakeEveryoneInLine();
        }
    }
    std::vector<SendEvent> events;
    events.swap(m_events);
    return events;
}

void SendPool::halt() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_halted = true;
        wakeEveryoneInLine();
    }
    m_halting.notify_all();
}

void SendPool::resume(std::size_t row) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resumed.insert(row);
    }
    m_halting.notify_all();
}

void SendPool::setLimit(std::size_t limit) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_limit = std::clamp<std::size_t>(limit, 1, m_places);
        wakeFirstInLine();
    }
}

std::optional<std::size_t> SendPool::takePlace(std::size_t row) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto waiting = m_waitingForPlace.try_emplace(row).first;
    waiting->second.wait(lock, [&] {
        return m_halted || (m_places - m_freeSenders.size() < m_limit && m_waitingForPlace.begin() == waiting);
    });
    m_waitingForPlace.erase(waiting);
    std::optional<std::size_t> sender;
    if (!m_halted) {
        sender = m_freeSenders.back();
        m_freeSenders.pop_back();
    }
    wakeFirstInLine(); // the next in line may be the first now
    return sender;
}

void SendPool::wakeFirstInLine() {
    if (!m_waitingForPlace.empty())
        m_waitingForPlace.begin()->second.notify_one();
}

void SendPool::wakeEveryoneInLine() {
    for (auto &[row, waiting] : m_waitingForPlace)
        waiting.notify_one();
}

void SendPool::release(std::size_t sender) {
    leavePlace(sender);
}

void SendPool::leavePlace(std::size_t sender) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_freeSenders.push_back(sender);
        wakeFirstInLine();
    }
}

void SendPool::hand(SendEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    m_eventAdded.notify_one();
}

void SendPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_jobAdded.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
            if (m_closing)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        hand(send(job));
    }
}

SendEvent SendPool::send(const Job &job) {
    SendEvent answered;
    answered.row = job.row;
    std::optional<std::size_t> sender = takePlace(job.row);
    if (!sender) {
        answered.kind = SendEvent::Kind::NotSent;
        return answered;
    }
    std::chrono::steady_clock::time_point sentAt;
    // Called with a place taken. The answer keeps it until the batch's thread has seen it (handed back with the pause
    // or the answer): no request starts after an answer that stops the batch, or before the cut an answer that asks
    // to wait brings.
    const auto sendOnce = [&] {
        sentAt = std::chrono::steady_clock::now();
        // A port's send never throws; should one fail all the same, the row is recorded as without a response
        // rather than ending the process from a worker thread.
        SentRequest sent;
        try {
            sent = m_port.sendAs(*sender, job.request);
        } catch (const std::exception &error) {
            sent = {};
            sent.outcome.reason = error.what();
        } catch (...) {
            sent = {};
            sent.outcome.reason = "the request could not be sent";
        }
        answered.answeredAt = std::chrono::steady_clock::now();
        answered.traces.insert(answered.traces.end(), sent.traces.begin(), sent.traces.end());
        answered.reported = sent.reported;
        return sent.outcome;
    };
    // The operation's thread reports the pause; the wait is here, cut short when the batch stops.
    const auto pause = [&](CloudPause asked) {
        asked.where = job.where;
        asked.sheetRow = job.sheetRow;
        SendEvent paused;
        paused.kind = SendEvent::Kind::Paused;
        paused.row = job.row;
        paused.pause = asked;
        paused.sentAt = sentAt;
        paused.place = sender;
        // The lines of the sends so far come before the pause's own.
        paused.traces = std::move(answered.traces);
        paused.reported = answered.reported;
        answered.traces.clear();
        sender.reset(); // the row holds no place while it waits
        hand(std::move(paused));
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_callerWaits) {
                m_halting.wait(lock, [&] { return m_halted || m_resumed.count(job.row) != 0; });
                if (m_halted)
                    return false;
                m_resumed.erase(job.row);
            } else if (m_halting.wait_for(lock, asked.wait, [this] { return m_halted; })) {
                return false;
            }
        }
        // Sent again only when a place is free again.
        sender = takePlace(job.row);
        return sender.has_value();
    };
    answered.result = sendHonouringWaits(sendOnce, pause);
    answered.sentAt = sentAt;
    answered.place = sender;
    return answered;
}
