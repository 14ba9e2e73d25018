#pragma once

// The ports of the service on this computer, as the installed user unit starts it and as Quillsay
// starts it itself. They are not development mode's 3000, 4200 and 5410, so an installed
// service and a development one can run on the same machine. packaging/CMakeLists.txt reads
// these three lines to write the user unit: keep each value on its own line.
namespace quillsay::localservice {

inline constexpr int apiPort = 37850;
inline constexpr int webPort = 37851;
inline constexpr int authorizePort = 37852;

} // namespace quillsay::localservice
