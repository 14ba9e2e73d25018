/*
 * Collects 16 kHz samples as they arrive and sends the audio to a whole-recording engine one
 * pause-bounded stretch at a time, so that little is left to send at the end. add keeps the audio
 * and looks for pauses in the unsent part. Each stretch whose pause has passed goes into a queue
 * in Shared. A detached thread drains that queue in order and appends each result. finish hands
 * over the rest, waits for every result up to the deadline and joins their texts; partial can be
 * called at any time in between.
 */
#include "speech/StretchStream.h"

#include "speech/PauseSplitter.h"
#include "speech/SpeechRecognizer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quillsay::server {
namespace {

// With 16000 samples a second, kLookEverySamples is 8000 samples, half a second of audio.
constexpr std::size_t kSampleRate = 16000;
// A pause can only end a stretch of at least this much audio (PauseSplitting's minimum), and
// looking again more often than this would only repeat the same cuts.
constexpr std::size_t kLookEverySamples = kSampleRate / 2;

} // namespace

// What the stream and its sending thread share; the thread holds it for as long as it runs, so a
// stream dropped while the engine is still answering leaves nothing dangling.
struct StretchStream::Shared {
    RecognitionEngine& engine;
    // A copy of the caller's input with its audio cleared; each stretch starts from it and gets
    // only its own samples.
    RecognitionInput fields;
    std::mutex mutex;
    std::condition_variable changed;
    // Stretches handed over but not yet taken by the sending thread, each with its own deadline.
    std::deque<std::pair<std::vector<std::int16_t>, RecognitionInput::Deadline>> waiting;
    std::vector<RecognitionResult> heard; // in order
    // Counts every stretch handed over; finish is done once heard has this many entries.
    std::size_t handedOver = 0;
    std::exception_ptr failure;
    bool abandoned = false;
    // True while a sending thread runs, so handOver starts a second thread only after the first
    // has stopped.
    bool sending = false;

    explicit Shared(RecognitionEngine& e, const RecognitionInput& f) : engine(e), fields(f)
    {
        fields.upload = {};
        fields.uploadIsAacInMp4 = false;
        fields.samples = {};
    }

    // Takes the shared pointer by value, so the detached thread keeps Shared alive after the
    // stream is destroyed. The lock is dropped around recognize so add, partial and finish are not
    // held up by the engine. The queue check and the clearing of sending happen under one lock, so
    // a stretch queued just as the thread stops still finds sending false and starts a new thread.
    static void send(std::shared_ptr<Shared> shared)
    {
        std::unique_lock lock(shared->mutex);
        while (!shared->waiting.empty() && !shared->abandoned && !shared->failure) {
            auto [samples, deadline] = std::move(shared->waiting.front());
            shared->waiting.pop_front();
            lock.unlock();
            RecognitionInput input = shared->fields;
            input.samples = samples;
            input.deadline = deadline;
            RecognitionResult result;
            std::exception_ptr failure;
            try {
                result = shared->engine.recognize(input);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // Only the first failure is kept; the result of a failed stretch is not added to
            // heard.
            if (failure && !shared->failure)
                shared->failure = failure;
            else if (!failure)
                shared->heard.push_back(std::move(result));
            // Wakes finish so it can check the count again.
            shared->changed.notify_all();
        }
        shared->sending = false;
        shared->changed.notify_all();
    }
};

StretchStream::StretchStream(RecognitionEngine& engine, const RecognitionInput& fields,
                             std::chrono::milliseconds stretchBudget)
    : m_shared(std::make_shared<Shared>(engine, fields)), m_stretchBudget(stretchBudget)
{
}

// Clears the queue and sets abandoned, so the thread stops after the recognition already under
// way; Shared stays alive through the thread's pointer.
StretchStream::~StretchStream()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->abandoned = true;
    m_shared->waiting.clear();
}

// Copies samples [begin, end) so the thread does not read m_samples while add grows it. Each
// stretch's deadline is counted from this moment.
void StretchStream::handOver(std::size_t begin, std::size_t end)
{
    std::vector<std::int16_t> piece(m_samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                    m_samples.begin() + static_cast<std::ptrdiff_t>(end));
    std::lock_guard lock(m_shared->mutex);
    m_shared->waiting.emplace_back(std::move(piece), std::chrono::steady_clock::now() + m_stretchBudget);
    ++m_shared->handedOver;
    if (!m_shared->sending) {
        m_shared->sending = true;
        std::thread(&Shared::send, m_shared).detach();
    }
}

// Splits only after at least 8000 new samples. For example, with m_lastLook at 8000 a total of
// 15000 returns early, and 16000 triggers a split. Offsets from splitAtPauses are relative to
// m_sent. With m_sent 0 and stretches [0,12000) and [20000,30000), only the first is handed over
// and m_sent becomes 20000. The audio between the stretches is not sent.
void StretchStream::add(std::span<const std::int16_t> samples)
{
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    if (m_samples.size() < m_lastLook + kLookEverySamples)
        return;
    m_lastLook = m_samples.size();
    const std::vector<AudioStretch> stretches =
        splitAtPauses(std::span<const std::int16_t>(m_samples).subspan(m_sent));
    // A single stretch might still be growing, so nothing is known to be finished yet.
    if (stretches.size() < 2)
        return;
    // Every stretch but the last has its pause behind it: the last may still grow.
    for (std::size_t i = 0; i + 1 < stretches.size(); ++i)
        handOver(m_sent + stretches[i].begin, m_sent + stretches[i].end);
    m_sent += stretches.back().begin;
}

// Holds only the texts that have already arrived, joined with single spaces and skipping empty
// ones.
PartialText StretchStream::partial()
{
    std::lock_guard lock(m_shared->mutex);
    PartialText text;
    for (const RecognitionResult& piece : m_shared->heard)
        if (!piece.text.empty())
            text.stable += (text.stable.empty() ? "" : " ") + piece.text;
    return text;
}

RecognitionResult StretchStream::finish(Deadline deadline)
{
    // Whatever is left after m_sent is sent as the last stretch. Setting m_sent to the end stops a
    // second finish from sending it again.
    if (m_sent < m_samples.size())
        handOver(m_sent, m_samples.size());
    m_sent = m_samples.size();
    std::unique_lock lock(m_shared->mutex);
    const bool done = m_shared->changed.wait_until(lock, deadline, [&] {
        return m_shared->failure || m_shared->heard.size() == m_shared->handedOver;
    });
    // A failure is reported even when the wait also ran out.
    if (m_shared->failure)
        std::rethrow_exception(m_shared->failure);
    if (!done)
        throw RecognitionOverBudget("the recording could not be transcribed within the time limit", false);
    RecognitionResult whole;
    for (RecognitionResult& piece : m_shared->heard) {
        // The style comes from the last piece, the spellings from the first piece that has any,
        // and whitespace-only texts are skipped.
        whole.style = piece.style;
        if (whole.spellings.empty())
            whole.spellings = std::move(piece.spellings);
        if (piece.text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        whole.text += (whole.text.empty() ? "" : " ") + piece.text;
    }
    return whole;
}

std::unique_ptr<RecognitionStream> RecognitionEngine::openStream(const RecognitionInput& input,
                                                                 RecognitionInput::Deadline deadline)
{
    // The time left until the deadline, measured when the stream opens. For example, 30 s left
    // gives every stretch 30000 ms from its own handover.
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::make_unique<StretchStream>(*this, input, budget);
}

} // namespace quillsay::server
