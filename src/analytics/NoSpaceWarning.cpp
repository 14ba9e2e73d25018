/*
 * A process-wide flag makes warnNoSpace print only its first call after start or after
 * clearNoSpaceWarning; exchange keeps this true when threads race.
 */
#include "analytics/NoSpaceWarning.h"

#include <atomic>
#include <cstdio>

namespace quillsay::analytics {
namespace {

std::atomic<bool> g_warned{false};

} // namespace

void warnNoSpace(const char* detail)
{
    if (!g_warned.exchange(true))
        std::fprintf(stderr, "⚠️ Analytics: no space left for the event queue (%s); new events are dropped until there is "
                             "room again\n",
                     detail);
}

void clearNoSpaceWarning()
{
    g_warned = false;
}

} // namespace quillsay::analytics
