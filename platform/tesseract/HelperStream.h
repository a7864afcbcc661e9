#pragma once

// Whole reads and writes on the recognition helper's pipes, shared by the helper and the test
// stand-ins that speak its protocol. Plain C++, so a stand-in starts without Qt.
#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace platform::helperStream {

// Moves size bytes with op (read or write) past interrupted calls; false when the pipe ends
// or fails first.
template <typename Pointer, typename Op>
bool whole(int fd, Pointer data, std::size_t size, Op op)
{
    while (size > 0) {
        const ssize_t done = op(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= std::size_t(done);
    }
    return true;
}

inline bool readAll(char *data, std::size_t size)
{
    return whole(STDIN_FILENO, data, size, ::read);
}

inline bool writeAll(const char *data, std::size_t size)
{
    return whole(STDOUT_FILENO, data, size, ::write);
}

} // namespace platform::helperStream
