/*
 * Sends one HTTP request through cpp-httplib so that it ends by a deadline and reads no more than
 * a byte limit. sendBefore sets the client's timeouts with limitTo and installs a content receiver
 * that counts the body. It runs the send while a Watchdog thread stops the client if the deadline
 * comes first. brokeOnStaleConnection then tells a caller whether a failed answer may be sent once
 * more.
 */
#include "speech/BoundedRequest.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillsay::server {
namespace {

// Stops a client's running request when the deadline passes first.
class Watchdog {
public:
    Watchdog(httplib::Client& client, RequestDeadline deadline)
        : m_thread([this, &client, deadline] {
              std::unique_lock lock(m_mutex);
              const auto done = [this] { return m_done; };
              // With no deadline, the thread only waits for the send to end and never stops the
              // client.
              if (deadline == RequestDeadline::max()) {
                  m_finished.wait(lock, done);
              } else if (!m_finished.wait_until(lock, deadline, done)) {
                  m_fired = true;
                  client.stop();
              }
          })
    {
    }
    // Runs after the send returns. It wakes the thread and joins it, so the client is never
    // stopped after the watchdog is gone.
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_all();
        m_thread.join();
    }
    bool fired()
    {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread; // last: it starts once the members it uses exist
};

} // namespace

std::chrono::microseconds timeLeft(RequestDeadline deadline)
{
    return std::max(std::chrono::microseconds(0),
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
}

void limitTo(httplib::Client& client, RequestDeadline deadline, std::chrono::microseconds connectLimit)
{
    const auto left = timeLeft(deadline);
    const auto connect = std::min<std::chrono::microseconds>(left, connectLimit);
    const auto connectSeconds = std::chrono::duration_cast<std::chrono::seconds>(connect);
    // Limits are given as seconds plus microseconds. With 2.5 s left and a 1 s connect limit,
    // connect gets 1 s and 0 µs, and read and write get 2 s and 500000 µs.
    client.set_connection_timeout(connectSeconds.count(), static_cast<time_t>((connect - connectSeconds).count()));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto micros = static_cast<time_t>((left - seconds).count());
    client.set_read_timeout(seconds.count(), micros);
    client.set_write_timeout(seconds.count(), micros);
}

BoundedAnswer sendBefore(httplib::Client& client, httplib::Request& request, RequestDeadline deadline,
                         std::size_t maxAnswerBytes, std::chrono::microseconds connectLimit)
{
    BoundedAnswer result;
    limitTo(client, deadline, connectLimit);
    // The read stops at the limit and the connection is dropped, whatever length the server
    // announced or keeps sending.
    request.content_receiver = [&result, maxAnswerBytes](const char* data, std::size_t length, std::uint64_t,
                                                         std::uint64_t) {
        // body.size() never exceeds maxAnswerBytes, so the subtraction cannot wrap. With a limit
        // of 1000, 900 bytes held and a 200-byte chunk, the read stops.
        if (length > maxAnswerBytes - result.body.size()) {
            result.overLimit = true;
            return false;
        }
        result.body.append(data, length);
        return true;
    };
    Watchdog watchdog(client, deadline);
    const bool sent = client.send(request, result.response, result.error);
    result.timedOut = watchdog.fired();
    result.answered = sent && !result.overLimit;
    // The receiver captures this call's local result, so it is removed before returning.
    request.content_receiver = nullptr;
    return result;
}

bool brokeOnStaleConnection(const BoundedAnswer& answer, bool connectionWasReused)
{
    // Only a reused connection that failed on read or write with nothing received counts. A
    // timeout or an over-long answer never does.
    return connectionWasReused && !answer.answered && !answer.timedOut && !answer.overLimit && answer.body.empty() &&
           (answer.error == httplib::Error::Read || answer.error == httplib::Error::Write);
}

} // namespace quillsay::server
