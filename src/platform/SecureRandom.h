#pragma once

#include <cstddef>

namespace quillsay {

// Fills the buffer from the kernel's cryptographically secure random source (getrandom). Aborts
// the process if the source cannot deliver, rather than hand out predictable bytes.
void systemRandomBytes(unsigned char* buffer, std::size_t length);

} // namespace quillsay
