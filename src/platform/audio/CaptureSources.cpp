/*
 * Counts the PulseAudio sources that capture sound, leaving out monitors of output sinks, on a
 * private main loop driven by hand until the listing ends, the connection fails or the time-out
 * passes. captureSources is filled, and serverReachable stays true, only when the listing
 * completed; otherwise failure holds the reason. Every PulseAudio object made here is released
 * before returning.
 */
#include "platform/audio/CaptureSources.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

namespace quillsay::audio {
namespace {

struct Listing {
    int captureSources = 0;
    bool done = false;
};

// Called once per source. Any nonzero eol, whether the end of the list or an error, ends the
// listing.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* listing = static_cast<Listing*>(userdata);
    if (eol) {
        listing->done = true;
        return;
    }
    // A source that is not the monitor of a sink counts as a capture source.
    if (info && info->monitor_of_sink == PA_INVALID_INDEX)
        ++listing->captureSources;
}

} // namespace

CaptureSourceSurvey surveyCaptureSources(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    CaptureSourceSurvey survey;

    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        survey.failure = QStringLiteral("could not create a sound server client");
        return survey;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quillsay permission check");
    pa_operation* listOperation = nullptr;
    Listing listing;

    if (!context) {
        survey.failure = QStringLiteral("could not create a sound server client");
    } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        survey.failure = QString::fromUtf8(pa_strerror(pa_context_errno(context)));
    } else {
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                survey.failure = QString::fromUtf8(pa_strerror(pa_context_errno(context)));
                break;
            }
            // The null check sends the list request only once, on the first pass after the context
            // becomes ready.
            if (state == PA_CONTEXT_READY && !listOperation) {
                survey.serverReachable = true;
                listOperation = pa_context_get_source_info_list(context, onSourceInfo, &listing);
                if (!listOperation) {
                    survey.failure = QString::fromUtf8(pa_strerror(pa_context_errno(context)));
                    break;
                }
            }
            if (listing.done)
                break;
            // The time left becomes the poll time-out, so one iteration never waits past the
            // deadline: 200 ms left gives 200000.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                survey.timedOut = true;
                survey.failure = QStringLiteral("the sound server did not answer in time");
                break;
            }
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                survey.failure = QStringLiteral("the sound server connection failed");
                break;
            }
        }
    }
    // Reaching READY is not enough: without a complete listing the server is reported unreachable.
    if (listing.done)
        survey.captureSources = listing.captureSources;
    else
        survey.serverReachable = false;

    if (listOperation) {
        // A running operation is cancelled so its callback cannot fire later with a pointer to the
        // local listing.
        if (pa_operation_get_state(listOperation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(listOperation);
        pa_operation_unref(listOperation);
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return survey;
}

} // namespace quillsay::audio
