/*
 * Runs one screen-context read on a pool thread. The thread stores the text and sets m_finished
 * under the mutex, then wakes waiters, while stop only sets an atomic flag that the source polls.
 * result blocks until the read is finished; resultIfFinished only looks.
 */
#include "state/ScreenContextGathering.h"

#include "state/Collaborators.h"

#include <QThreadPool>

namespace quillsay {

std::shared_ptr<ScreenContextGathering> ScreenContextGathering::start(TextContextSource& source, QThreadPool& pool)
{
    auto gathering = std::make_shared<ScreenContextGathering>();
    // The reading keeps its own reference: a gathering dropped by a cancel still ends cleanly.
    pool.start([gathering, &source] {
        std::optional<QString> text =
            source.gatherScreenContext([gathering] { return gathering->m_stopRequested.load(); });
        {
            std::lock_guard lock(gathering->m_mutex);
            gathering->m_text = std::move(text);
            gathering->m_finished = true;
        }
        gathering->m_done.notify_all();
    });
    return gathering;
}

void ScreenContextGathering::stop() { m_stopRequested = true; }

std::optional<QString> ScreenContextGathering::result()
{
    std::unique_lock lock(m_mutex);
    // The predicate covers spurious wakeups and a notify that came before this wait began.
    m_done.wait(lock, [this] { return m_finished; });
    return m_text;
}

std::optional<std::optional<QString>> ScreenContextGathering::resultIfFinished()
{
    std::lock_guard lock(m_mutex);
    if (!m_finished)
        return std::nullopt;
    return m_text;
}

} // namespace quillsay
