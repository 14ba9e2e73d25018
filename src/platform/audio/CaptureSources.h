#pragma once

#include <QString>

#include <chrono>

namespace quillsay::audio {

// What the sound server says about capture: whether it answered, and how many of its sources are
// microphones or line inputs rather than monitors of an output.
struct CaptureSourceSurvey {
    bool serverReachable = false;
    // The server took the connection and then said nothing until the time-out (stopped or hung):
    // nothing is known about its sources.
    bool timedOut = false;
    int captureSources = 0;
    QString failure; // why the server could not be asked, when it could not
};

// Connects to the user's sound server (never starting one), lists its sources and disconnects.
// Gives up after the time-out, so a stuck server cannot hang the caller. Any thread.
CaptureSourceSurvey surveyCaptureSources(std::chrono::milliseconds timeout);

} // namespace quillsay::audio
