#pragma once

#include <chrono>

namespace quillsay::desktop {

// How long to wait before starting a service again that ended by itself: the first pause, then
// twice the one before up to a limit, so a service that dies at once is not restarted in a tight
// loop; one that had run for a good while before it ended starts from the first pause again.
class RestartBackoff {
public:
    using Duration = std::chrono::milliseconds;

    explicit RestartBackoff(Duration first = std::chrono::seconds(1), Duration limit = std::chrono::seconds(30),
                            Duration steadyRun = std::chrono::seconds(60));

    // The pause before the next start, after a run that lasted ranFor.
    Duration nextPause(Duration ranFor);

private:
    Duration m_first;
    Duration m_limit;
    Duration m_steadyRun;
    Duration m_next;
};

} // namespace quillsay::desktop
