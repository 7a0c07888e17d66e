/*
 * Gives tests a child process they can talk to line by line and, built on it, a private D-Bus
 * session bus. TestSessionBus starts the daemon as a TestPeer, takes the first line it prints as
 * the address and puts that into the process environment, where later connections and child
 * processes find it. The bus must therefore exist before any peer that is to use it, since a child
 * gets its environment when it is spawned. A failed start throws runtime_error, while a wait that
 * runs out returns nullopt or false.
 */
#pragma once

#include "EnvironmentScope.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// A program started for the life of the object, with its standard input and output on pipes, so a
// test can send it commands and wait, up to a deadline, for the lines it prints. It is ended
// (SIGTERM, then waited for) when the object goes.
class TestPeer {
public:
    enum class Output { Read, Discard }; // Discard: for a chatty peer whose lines nobody reads

    // argv[0] must be present and be a path, because posix_spawn, unlike posix_spawnp, does not
    // search PATH.
    explicit TestPeer(const std::vector<std::string>& argv, Output output = Output::Read)
    {
        int out[2], in[2];
        // Close-on-exec keeps these descriptors out of this child and of peers started later. A
        // stray copy of a write end would keep the reader from ever seeing end of file. The copies
        // made by dup2 below lose the flag, so the child keeps its standard input and output.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        // With the output on /dev/null a peer cannot fill the pipe and block. Nothing then holds
        // the write end once the parent closes it, so readLine returns nullopt at once.
        if (output == Output::Discard)
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        // posix_spawn wants pointers to non-const characters; they point into argv, which outlives
        // the call.
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        // The child has its own copies by now. The parent closes the child's ends next, because
        // holding out[1] itself would hide the end of the peer's output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    // Closing the pipes first lets a peer that reads commands see end of input. The wait after
    // SIGTERM has no deadline, so a peer has to end on that signal.
    ~TestPeer()
    {
        ::close(in_);
        ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // A signal can interrupt the wait; without the retry the child would be left as a
            // zombie.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // A copy would close the same descriptors and signal the same process a second time.
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        std::size_t used = 0;
        // write may take only part of the text, so the loop goes on from what has been used.
        while (used < text.size()) {
            const ssize_t n = ::write(in_, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("the peer stopped reading");
            used += static_cast<std::size_t>(n);
        }
    }

    // The next line, or nullopt when none comes within `seconds` or the peer has closed its output.
    std::optional<std::string> readLine(double seconds = 20.0)
    {
        // One deadline for the whole call, so output arriving in small pieces cannot stretch the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            // The buffer comes first because one read can bring several lines. After "a\nb\n" this
            // call returns "a" and the next returns "b" without touching the pipe, even with no
            // time left.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Less than a millisecond counts as expired. The check also keeps a negative timeout
            // from poll, which would wait without limit.
            if (left.count() <= 0)
                return std::nullopt;
            pollfd pfd{out_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed its output; a last piece without a newline stays in
            // buffer_ and is not returned.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one begins with `prefix` and returns it; nullopt when none comes in time.
    std::optional<std::string> waitFor(const std::string& prefix, double seconds = 20.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // Clamped to zero, so lines already buffered are still looked at after the deadline.
            auto line = readLine(left > 0 ? left : 0);
            if (!line)
                return std::nullopt;
            // Lines that do not match are consumed and lost, so a test has to wait for lines in
            // the order the peer prints them.
            if (line->rfind(prefix, 0) == 0)
                return line;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A session bus of the test's own (dbus-daemon with the tests' configuration), which the process
// environment points at while the object lives.
class TestSessionBus {
public:
    // With --nofork the child is the daemon itself, so the SIGTERM sent by TestPeer reaches it.
    // The address goes to descriptor 1, the pipe that readLine reads.
    TestSessionBus() : daemon_({"/usr/bin/dbus-daemon", "--config-file=" VEXO_TEST_BUS_CONFIG, "--nofork", "--print-address=1"})
    {
        auto address = daemon_.readLine();
        if (!address || address->empty())
            throw std::runtime_error("dbus-daemon did not start");
        address_ = *address;
        scope_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    }
    const std::string& address() const { return address_; }

    // Polls the bus until `name` has an owner (true) or `seconds` have passed (false).
    bool waitForName(const std::string& name, double seconds = 20.0) const { return waitForOwner(name, true, seconds); }
    // Ending a peer is not enough to know its name is free, as the bus notices the closed
    // connection in its own time.
    bool waitForNameGone(const std::string& name, double seconds = 20.0) const { return waitForOwner(name, false, seconds); }

private:
    bool waitForOwner(const std::string& name, bool wanted, double seconds) const
    {
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        // A connection of its own, not the shared one from g_bus_get_sync, which would stay tied
        // to the first bus used in this process.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
        if (!bus)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool found = !wanted;
        while (true) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                          "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            gboolean has = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            found = has != FALSE;
            // The test comes after the call, so the bus is asked at least once even when `seconds`
            // is zero.
            if (found == wanted || std::chrono::steady_clock::now() >= deadline)
                break;
            ::poll(nullptr, 0, 20);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return found == wanted;
    }

    // Members are destroyed in reverse order, so scope_ goes before the daemon is ended.
    TestPeer daemon_;
    std::string address_;
    std::optional<EnvironmentScope> scope_;
};
