#pragma once

#include "platform/PermissionStatus.h"

#include <functional>

namespace quillsay {

// What the operating system says about the two permissions Quillsay needs.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // The microphone's authorisation, already mapped to a PermissionStatus.
    virtual PermissionStatus microphoneStatus() = 0;
    // Asks for microphone access; the completion may run on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    // What the last look found missing behind a microphone that is not authorized.
    virtual MicrophoneProblem microphoneProblem() { return MicrophoneProblem::none; }
    // Whether Quillsay may read other applications' fields and post keys; with prompt, also asks
    // the desktop to allow it. Returns the trust as it stands after the call.
    virtual bool isAccessibilityTrusted(bool prompt) = 0;
};

} // namespace quillsay
