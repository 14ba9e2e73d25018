#pragma once

// The ports of the service on this computer, as the installed user unit starts it and as Quillsay
// starts it itself. They are not development mode's 3000, 4200 and 5410, so an installed
// service and a development one can run on the same machine; and they are below Linux's range of
// ports handed to outgoing connections (32768 and up), where any program's connection could hold
// one of them at the moment the service starts. packaging/CMakeLists.txt reads these three lines
// to write the user unit: keep each value on its own line.
namespace quillsay::localservice {

inline constexpr int apiPort = 27850;
inline constexpr int webPort = 27851;
inline constexpr int authorizePort = 27852;

} // namespace quillsay::localservice
