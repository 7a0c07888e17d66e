/*
 * Runs the app as an interactive terminal session and checks the status line it leaves on screen.
 * Each test sets a manual clock, then launches the app while standard output is captured, sends
 * keys and advances time by hand, and copies the last drawn line into a string after each step.
 * The expectations come after the capture has ended, so their messages reach the real output.
 */
#include "TempoApp.h"

#include "testing/NSManualClock.h"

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
        // Text still in the stdio buffer belongs to the real output; unflushed, it would land in
        // the temporary file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        char path[] = "/tmp/tempo-app-XXXXXX";
        // The name is removed right after opening, so nothing is left behind on disk: the file
        // lives as long as its descriptors.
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
            // Reading by position leaves the file offset alone. Standard output shares that
            // offset, so an ordinary read would move the place where the app's next write goes.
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
    // Without a carriage return rfind gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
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
        auto app = TempoApp::initWithOptions(options, true);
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

TEST(TempoApp, NarrowTerminalCutsTheTemplateAroundTheTime)
{
    NSManualClock::Scope clock;
    TempoOptions options;
    options.countdown = 10;
    options.templateText = u"Countdown to launch: 00:00:00 ⏱";
    // The placeholder time starts after the 21 characters of "Countdown to launch: " and is 8
    // long.
    options.range = NSMakeRange(21, 8);
    options.highlight = true;
    std::string wide, narrow;
    {
        CapturedStdout out;
        auto app = TempoApp::initWithOptions(options, true);
        app->setColumns(80);
        app->launch();
        wide = lastLine(out.text());
        app->setColumns(13);
        // Read without advancing the clock, so the change of width must itself redraw the line.
        // The result is 2 + 8 + 2 columns; the bold escapes take none, and the state label is
        // gone.
        narrow = lastLine(out.text());
        app->shutdown();
    }
    EXPECT_EQ(wide, "Countdown to launch: \033[1m00:00:10\033[0m ⏱   [ready]\033[K");
    EXPECT_EQ(narrow, "… \033[1m00:00:10\033[0m ⏱\033[K"); // 12 columns: one is kept for the cursor
}

TEST(TempoApp, CountdownToADateEndsOnThatDate)
{
    NSManualClock::Scope clock;
    // The fraction matters: 90 whole seconds can end on the date only if the count starts 0.7 s
    // after the key.
    const double date = NSDate::date().timeIntervalSince1970() + 90.7;
    TempoOptions options;
    options.countdownTo = NSDate::dateWithTimeIntervalSince1970(date);
    auto secondsToDate = [&] { return date - NSDate::date().timeIntervalSince1970(); };
    std::vector<std::pair<double, std::string>> seen; // (seconds before the date, line shown)
    {
        CapturedStdout out;
        auto app = TempoApp::initWithOptions(options, true);
        app->launch();
        app->handleKey(' ');
        seen.emplace_back(secondsToDate(), lastLine(out.text()));
        clock.advance(0.6);
        seen.emplace_back(secondsToDate(), lastLine(out.text()));
        // 0.85 s after the key, 89.85 s remain and the line has dropped to 89.
        clock.advance(0.25);
        seen.emplace_back(secondsToDate(), lastLine(out.text()));
        clock.advance(secondsToDate() - 0.11); // just over one tick before the date
        seen.emplace_back(secondsToDate(), lastLine(out.text()));
        clock.advance(0.21); // one tick after it
        seen.emplace_back(secondsToDate(), lastLine(out.text()));
        app->shutdown();
    }
    const std::vector<std::string> expected = {
        "00:01:30   [counting]\033[K", // the whole seconds stand until the count can end on the date
        "00:01:30   [counting]\033[K",
        "00:01:29   [counting]\033[K", // begun 0.7 s after the key
        "00:00:00   [counting]\033[K",
        "00:00:00   [finished]\033[K",
    };
    // Stops the test here on a mismatch, since the loop indexes both vectors.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].second, expected[i]) << seen[i].first << " s before the date";
}

TEST(TempoApp, PausingAWaitingCountdownToADateLeavesItReady)
{
    NSManualClock::Scope clock;
    TempoOptions options;
    // Ten whole seconds are shown, and the count would begin half a second after the key. The
    // second key comes before that, with no time passed.
    options.countdownTo = NSDate::dateWithTimeIntervalSinceNow(10.5);
    std::string paused, later;
    {
        CapturedStdout out;
        auto app = TempoApp::initWithOptions(options, true);
        app->launch();
        app->handleKey(' ');
        app->handleKey(' ');
        paused = lastLine(out.text());
        // Goes well past the half second at which the count would have begun, so an unchanged line
        // shows that the pending start was dropped.
        clock.advance(2);
        later = lastLine(out.text());
        app->shutdown();
    }
    EXPECT_EQ(paused, "00:00:10   [ready]\033[K");
    EXPECT_EQ(later, paused);
}

} // namespace
