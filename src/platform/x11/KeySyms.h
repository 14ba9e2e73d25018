#pragma once

#include "hotkey/Key.h"

#include <cstdint>
#include <optional>

namespace quillsay::x11 {

// The X keysym of each key position; 0 for keys X keyboards do not have (fn).
std::uint32_t keysymFor(Key key);
// The key whose keysym this is, looking at unshifted keysyms only.
std::optional<Key> keyForKeysym(std::uint32_t keysym);

} // namespace quillsay::x11
