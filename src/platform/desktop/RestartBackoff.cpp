/*
 * Hands out pauses that double from first up to limit, and starts again at first after a run of at
 * least steadyRun; the defaults give 1, 2, 4, 8, 16, 30, 30 seconds.
 */
#include "platform/desktop/RestartBackoff.h"

#include <algorithm>

namespace quillsay::desktop {

RestartBackoff::RestartBackoff(Duration first, Duration limit, Duration steadyRun)
    : m_first(first), m_limit(limit), m_steadyRun(steadyRun), m_next(first)
{
}

RestartBackoff::Duration RestartBackoff::nextPause(Duration ranFor)
{
    if (ranFor >= m_steadyRun)
        m_next = m_first;
    const Duration pause = m_next;
    m_next = std::min(m_next * 2, m_limit);
    return pause;
}

} // namespace quillsay::desktop
