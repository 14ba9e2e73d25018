/*
 * Answers microphone and accessibility questions from a worker thread. Callers set m_lookRequested
 * under m_mutex and notify m_wake. run then takes the pending prompt flag and the queue of
 * completions, does the slow checks with the mutex released, and stores each result under the lock
 * before notifying m_answered. Status calls wait only until the first answer flag is set and
 * otherwise return what is stored. Completions run, and statusesChanged is emitted, on the worker
 * thread with the mutex released.
 */
#include "platform/desktop/DesktopPermissionProbe.h"

#include "platform/atspi/AccessibilityBus.h"
#include "platform/audio/CaptureSources.h"
#include "platform/x11/ActiveWindowWatcher.h"

#include <QFile>

#include <cstdio>

namespace quillsay::desktop {
namespace {

// Status and problem travel together so a look replaces both at once.
struct MicrophoneLook {
    PermissionStatus status;
    MicrophoneProblem problem;
};

// Absent when nothing new is known: the sound server did not answer in time, or it is not running
// once an answer was had (a sound server that restarts takes nobody's permission away; the next
// recording reconnects, or says the server is not running).
std::optional<MicrophoneLook> microphoneNow(std::chrono::milliseconds timeout, bool answeredBefore)
{
    // The sandbox is checked first, without contacting the sound server.
    if (sandboxForbidsMicrophone())
        return MicrophoneLook{PermissionStatus::restricted, MicrophoneProblem::none};
    const audio::CaptureSourceSurvey survey = audio::surveyCaptureSources(timeout);
    // answeredBefore is whether an earlier look stored a status; in either case the stored answer
    // stays as it was.
    if (survey.timedOut || (!survey.serverReachable && answeredBefore))
        return std::nullopt;
    // Only a server unreachable on the first look is reported, as denied with noSoundServer.
    if (!survey.serverReachable)
        return MicrophoneLook{PermissionStatus::denied, MicrophoneProblem::noSoundServer};
    if (survey.captureSources == 0)
        return MicrophoneLook{PermissionStatus::denied, MicrophoneProblem::noMicrophone};
    return MicrophoneLook{PermissionStatus::authorized, MicrophoneProblem::none};
}

} // namespace

bool sandboxForbidsMicrophone(const QString& flatpakInfoPath)
{
    QFile file(flatpakInfoPath);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return true; // inside a sandbox whose grants cannot be read: assume the narrowest
    bool inContext = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inContext = line == QLatin1String("[Context]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Only the sockets key of the [Context] group is looked at; other groups and keys are
        // skipped.
        if (!inContext || equals < 0 || line.left(equals).trimmed() != QLatin1String("sockets"))
            continue;
        // For example, "sockets=x11;pulseaudio;" splits into x11 and pulseaudio, and the function
        // returns false.
        const QStringList sockets = line.mid(equals + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString& socket : sockets) {
            if (socket.trimmed() == QLatin1String("pulseaudio"))
                return false;
        }
        // A sockets list without pulseaudio forbids the microphone, and so does a [Context] with
        // no sockets key at all.
        return true;
    }
    return true;
}

// m_lookRequested starts true, so the thread's first wait passes at once and the first look begins
// without a caller.
DesktopPermissionProbe::DesktopPermissionProbe(std::chrono::milliseconds soundServerTimeout, int busTimeoutMilliseconds,
                                               QObject* parent)
    : QObject(parent), m_soundServerTimeout(soundServerTimeout), m_busTimeout(busTimeoutMilliseconds),
      m_lookRequested(true), m_thread([this] { run(); })
{
}

DesktopPermissionProbe::~DesktopPermissionProbe()
{
    {
        std::lock_guard lock(m_mutex);
        // The flag is set under the lock so the thread's wait predicate cannot miss it; join then
        // waits for any look in progress, which may take up to the time limits.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// The lock parameter only shows that the caller must already hold m_mutex.
void DesktopPermissionProbe::requestLook(std::unique_lock<std::mutex>&)
{
    m_lookRequested = true;
    m_wake.notify_one();
}

PermissionStatus DesktopPermissionProbe::microphoneStatus()
{
    std::unique_lock lock(m_mutex);
    requestLook(lock);
    // The first answer only: later ones are never waited for.
    m_answered.wait_for(lock, m_soundServerTimeout + std::chrono::milliseconds(m_busTimeout),
                        [this] { return m_microphoneAnswered; });
    // unknown when the first look has not answered within the limit or learned nothing.
    return m_microphone.value_or(PermissionStatus::unknown);
}

MicrophoneProblem DesktopPermissionProbe::microphoneProblem()
{
    // Starts no look; returns the problem found by the last one.
    std::lock_guard lock(m_mutex);
    return m_microphoneProblem;
}

void DesktopPermissionProbe::requestMicrophoneAccess(std::function<void(bool granted)> completion)
{
    // Nothing on a Linux desktop asks the user: the request is a fresh look, off the caller's thread.
    std::unique_lock lock(m_mutex);
    // Requests that arrive before the thread wakes all share one look and get the same answer.
    m_microphoneRequests.push_back(std::move(completion));
    requestLook(lock);
}

bool DesktopPermissionProbe::isAccessibilityTrusted(bool prompt)
{
    std::unique_lock lock(m_mutex);
    if (prompt)
        m_promptRequested = true;
    requestLook(lock);
    // Waits at most three bus timeouts for the first accessibility answer.
    m_answered.wait_for(lock, std::chrono::milliseconds(m_busTimeout) * 3,
                        [this] { return m_accessibilityAnswered; });
    return m_accessibility;
}

void DesktopPermissionProbe::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || m_lookRequested; });
        if (m_stopping)
            return;
        m_lookRequested = false;
        // Clearing the prompt flag means one prompt turns the switch on at most once.
        const bool prompt = std::exchange(m_promptRequested, false);
        std::deque<std::function<void(bool)>> requests;
        // Taking the queue and clearing m_lookRequested before unlocking sends any request made
        // during this look to the next look.
        requests.swap(m_microphoneRequests);
        lock.unlock();

        // Accessibility first: it usually answers at once, and must not wait behind a sound
        // server that does not.
        const atspi::AccessibilityBus bus(m_busTimeout);
        if (prompt && bus.isEnabled() != true) {
            const QString error = bus.setEnabled(true);
            if (!error.isEmpty())
                std::fprintf(stderr, "❌ Could not turn on the desktop's accessibility: %s\n", qUtf8Printable(error));
        }
        const bool trusted = bus.isReachable() && bus.isEnabled() == true && x11::hasXTest();
        lock.lock();
        // The first answer always counts as a change.
        bool changed = !m_accessibilityAnswered || m_accessibility != trusted;
        m_accessibility = trusted;
        m_accessibilityAnswered = true;
        m_answered.notify_all();
        lock.unlock();

        // Only this thread writes m_microphone, so it is read here without the lock.
        const std::optional<MicrophoneLook> microphone = microphoneNow(m_soundServerTimeout, m_microphone.has_value());
        lock.lock();
        // On the first answer m_microphone is empty and compares unequal, so the status is stored
        // and reported.
        if (microphone && (m_microphone != microphone->status || m_microphoneProblem != microphone->problem)) {
            m_microphone = microphone->status;
            m_microphoneProblem = microphone->problem;
            changed = true;
        }
        // Set even when nothing new was learned, so microphoneStatus stops waiting and returns the
        // stored value, or unknown.
        m_microphoneAnswered = true;
        m_answered.notify_all();
        // Taken from the stored status, so a look that learned nothing reports the previous
        // answer.
        const bool granted = m_microphone == PermissionStatus::authorized;
        lock.unlock();

        // Running completions without the mutex lets them call back into the probe without
        // deadlocking.
        for (auto& completion : requests)
            completion(granted);
        if (changed)
            emit statusesChanged();
        // Locked again for the wait at the top of the loop.
        lock.lock();
    }
}

} // namespace quillsay::desktop
