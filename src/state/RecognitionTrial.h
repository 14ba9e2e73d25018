#pragma once

#include "service/Environment.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

namespace quillsay {

class HttpSession;

// How "Test" on the Recognition block ended: the text the recogniser made of the phrase, or why
// nothing came, in the service's (and so the recognition server's) own words.
struct TrialOutcome {
    bool answered = false;
    QString text;
    QString problem;
};

// The WAV with this much silence before its sound; empty when it is not 16-bit PCM WAV.
QByteArray withLeadingSilence(const QByteArray& wav, std::chrono::milliseconds silence);

// Sends the recording to the service's "/talk" as a dictation of its own (not inserted, not kept
// in the history), so that it goes through whatever recogniser and polishing the service runs.
void sendRecognitionTrial(HttpSession& http, const ServiceOrigins& origins, const QString& accessToken,
                          const QByteArray& wav, std::function<void(const TrialOutcome&)> completion);

} // namespace quillsay
