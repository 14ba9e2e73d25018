#pragma once

#include "hotkey/Key.h"

#include <cstdint>
#include <optional>

namespace quillsay::xkb {

// The XKB keysym (the same numbers in X11 and Wayland) of each key position; 0 for keys PC
// keyboards do not report (fn).
std::uint32_t keysymFor(Key key);
// The key whose keysym this is, looking at unshifted keysyms only.
std::optional<Key> keyForKeysym(std::uint32_t keysym);

} // namespace quillsay::xkb
