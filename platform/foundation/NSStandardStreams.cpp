#include "foundation/NSStandardStreams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void NSStandardStreams::holdClosedDescriptors()
{
    // Opened the other way round from the stream's use: writing to standard output's stand-in,
    // or reading standard input's, fails with EBADF, as on a closed descriptor.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int standIn = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (standIn >= 0 && standIn != fd) {
            ::dup2(standIn, fd);
            ::close(standIn);
        }
    }
}

int NSStandardStreams::finish(const std::string& program, int status)
{
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    const int err = errno;
    if (!lost || status != 0)
        return status;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program.c_str(), reasonForError(err).c_str());
    return kExitIOError;
}

std::string NSStandardStreams::reasonForError(int err)
{
    if (err == EBADF)
        return "it is closed";
    if (err == 0)
        return "the output was lost";
    return std::strerror(err);
}
