#pragma once

namespace quillsay {

enum class PermissionStatus { unknown, notDetermined, denied, restricted, authorized };

// What stands between Quillsay and a microphone when no permission is the cause: no sound server
// runs, or the one that runs has no capture source.
enum class MicrophoneProblem { none, noSoundServer, noMicrophone };

} // namespace quillsay
