/*
 * Runs a Python media server as a child process for tests that need real HTTP downloads. The
 * constructor connects two pipes to the child, starts it and waits until it prints its port, so a
 * finished object has a port that url() can build on. The destructor ends the child and collects
 * it.
 */
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The loopback media server (media_server.py), started for the life of the object. It stops when
// its standard input closes, so it also goes away if the test process dies.
class MediaServer {
public:
    MediaServer()
    {
        int out[2], in[2];
        // Close-on-exec matters here: if the child kept a copy of the write end of its own input,
        // that input would never end. The copies made by dup2 below do not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string script = VEXO_MEDIA_SERVER;
        char python[] = "python3";
        char* argv[] = {python, script.data(), nullptr};
        const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start python3");
        }
        char line[32] = {};
        std::size_t used = 0;
        // Stops at a newline, end of output, an error or 31 bytes. The last byte of the buffer
        // stays zero, so atoi always finds an end; no output gives port 0, which is refused below.
        while (used + 1 < sizeof line) {
            const ssize_t n = ::read(out[0], line + used, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || line[used] == '\n')
                break;
            ++used;
        }
        ::close(out[0]);
        port_ = std::atoi(line);
        if (port_ <= 0)
            throw std::runtime_error("the media server did not start");
    }
    ~MediaServer()
    {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits until the child has gone, so no zombie remains, and starts again when a signal
        // interrupts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};
