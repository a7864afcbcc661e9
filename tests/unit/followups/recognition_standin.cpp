// A stand-in for the text recognition helper that misbehaves as its name says, for tests:
//   answers        answers every picture with "seen <width>x<height>"
//   answers-once   answers one picture, then ends while idle
//   stops-first    on its first start stops itself (SIGSTOP); later starts answer
//   reads-nothing  on its first start never reads its input; later starts answer
//   huge-answer    announces an answer of 2 GB and streams it
// "First start" is kept as a file beside the stand-in's name. Plain C++: it starts at once,
// sanitized or not, so a test's short deadline is spent on its misdeeds alone.
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tesseract/HelperStream.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The helper's protocol: a picture is its width, height and grey rows; an answer a status
// (0: lines), a length and the text.
constexpr uint32_t kAnswerLines = 0;

using platform::helperStream::readAll;
using platform::helperStream::writeAll;

// The picture's size, its pixels read and dropped; false when the input ended.
bool readPicture(uint32_t dims[2])
{
    if (!readAll(reinterpret_cast<char *>(dims), 2 * sizeof(uint32_t)))
        return false;
    std::vector<char> row(dims[0]);
    for (uint32_t y = 0; y < dims[1]; ++y) {
        if (!readAll(row.data(), row.size()))
            return false;
    }
    return true;
}

bool answer(const std::string &text)
{
    const uint32_t header[2] = {kAnswerLines, uint32_t(text.size())};
    return writeAll(reinterpret_cast<const char *>(header), sizeof header) && writeAll(text.data(), text.size());
}

bool firstStart(const std::string &self)
{
    const int fd = ::open((self + ".started").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int answerEach(bool once)
{
    uint32_t dims[2];
    while (readPicture(dims)) {
        if (!answer("seen " + std::to_string(dims[0]) + "x" + std::to_string(dims[1])) || once)
            return 0;
    }
    return 0;
}

} // namespace

int main(int, char **argv)
{
    const std::string self = argv[0];
    const std::string name = self.substr(self.rfind('/') + 1);
    if (name == "answers-once")
        return answerEach(true);
    if (name == "stops-first" && firstStart(self))
        ::raise(SIGSTOP);
    if (name == "reads-nothing" && firstStart(self)) {
        for (;;)
            ::pause();
    }
    if (name == "huge-answer") {
        uint32_t dims[2];
        if (!readPicture(dims))
            return 0;
        const uint32_t header[2] = {kAnswerLines, 0x80000000u};
        static const char zeros[65536] = {};
        if (!writeAll(reinterpret_cast<const char *>(header), sizeof header))
            return 0;
        while (writeAll(zeros, sizeof zeros)) {
        }
        return 0;
    }
    return answerEach(false);
}
