// Worker threads that send a batch's requests.
#include "operations/sendpool.h"

#include <algorithm>

SendPool::SendPool(RequestPort &port, std::size_t workers) : m_port(port) {
    const std::size_t count = std::max<std::size_t>(1, std::min(workers, port.senders()));
    m_threads.reserve(count);
    for (std::size_t sender = 0; sender < count; ++sender)
        m_threads.emplace_back([this, sender] { work(sender); });
}

SendPool::~SendPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_halted = true;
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
        if (!m_halted) {
            lock.unlock();
            const bool stop = stopAsked();
            lock.lock();
            if (stop) {
                m_halted = true;
                m_halting.notify_all();
            }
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
    }
    m_halting.notify_all();
}

void SendPool::hand(SendEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    m_eventAdded.notify_one();
}

void SendPool::work(std::size_t sender) {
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
        hand(send(sender, job));
    }
}

SendEvent SendPool::send(std::size_t sender, const Job &job) {
    SendEvent answered;
    answered.row = job.row;
    std::chrono::steady_clock::time_point sentAt;
    const auto sendOnce = [&] {
        sentAt = std::chrono::steady_clock::now();
        // A port's send never throws; should one fail all the same, the row is recorded as without a response
        // rather than ending the process from a worker thread.
        SentRequest sent;
        try {
            sent = m_port.sendAs(sender, job.request);
        } catch (const std::exception &error) {
            sent = {};
            sent.outcome.reason = error.what();
        } catch (...) {
            sent = {};
            sent.outcome.reason = "the request could not be sent";
        }
        answered.traces.insert(answered.traces.end(), sent.traces.begin(), sent.traces.end());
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
        hand(std::move(paused));
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_halting.wait_for(lock, asked.wait, [this] { return m_halted; });
    };
    answered.result = sendHonouringWaits(sendOnce, pause);
    return answered;
}
