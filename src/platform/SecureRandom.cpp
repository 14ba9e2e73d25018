/*
 * Fills the whole buffer from getrandom, looping over short reads and interrupted calls, and
 * aborts on any other failure.
 */
#include "platform/SecureRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace quillsay {

void systemRandomBytes(unsigned char* buffer, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "❌ The system's random source failed\n");
            std::abort();
        }
        // A short read only advances the offset.
        filled += static_cast<std::size_t>(got);
    }
}

} // namespace quillsay
