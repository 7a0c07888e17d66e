#include "TempoApp.h"

#include "foundation/NSManualClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Sends this process's standard output to a temporary file for the life of the guard.
class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        char path[] = "/tmp/tempo-app-XXXXXX";
        file_ = ::mkstemp(path);
        ::unlink(path);
        ::dup2(file_, STDOUT_FILENO);
    }
    ~CapturedStdout()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    std::string text() const
    {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int saved_ = -1;
    int file_ = -1;
};

// What the one redrawn line of an interactive run shows last.
std::string lastLine(const std::string& out)
{
    return out.substr(out.rfind('\r') + 1);
}

TEST(TempoApp, EndedCountdownOnATerminalSaysFinished)
{
    NSManualClock::Scope clock;
    TempoOptions options;
    options.countdown = 1;
    std::string ready, ended;
    {
        CapturedStdout out; // test failures print to standard output too, so none are checked in here
        auto app = std::make_shared<TempoApp>(options, true);
        app->launch();
        ready = lastLine(out.text());
        app->handleKey(' ');
        clock.advance(1.05);
        ended = lastLine(out.text());
        app->shutdown();
    }
    EXPECT_EQ(ready, "00:00:01   [ready]\033[K");
    EXPECT_EQ(ended, "00:00:00   [finished]\033[K");
}

} // namespace
