#pragma once

#include "push/PushMediaType.h"
#include "push/PushURLPolicy.h"

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Fetches media into one private folder on a single worker thread of its own, streaming each body
// straight to a file so memory stays flat whatever the size. Each download ends exactly once, on the
// worker thread: with the finished file under a generated name, or with a reason and no file left
// behind. Tearing the downloader down cancels what is in flight and joins the worker.
class PushMediaDownloader {
public:
    struct Result {
        std::optional<std::string> path; // the finished file, when the download succeeded
        std::optional<PushMediaType> type;
        std::string identifier;           // the generated name, without extension
        std::string error;                // why it failed
        bool shortOfResources = false;    // the system's fault (descriptors, memory, disk), not the media's
        bool succeeded() const { return path.has_value(); }
    };
    using Completion = std::function<void(Result)>;

    struct Options {
        int maximumRedirects = 3;
        // Transfers at once. A new one past this ends the oldest ("download cancelled"), so sockets
        // and files stay bounded however long the downloads of notifications already shown without
        // their media (and abandoned by everyone but us) would run on.
        std::size_t maximumTransfers = 128;
    };

    PushMediaDownloader(std::string folder, Options options);
    ~PushMediaDownloader();
    PushMediaDownloader(const PushMediaDownloader&) = delete;
    PushMediaDownloader& operator=(const PushMediaDownloader&) = delete;

    // Starts fetching `url` (already checked against `policy`) within `timeout` seconds, redirects
    // included; `done` runs on the worker thread.
    void download(std::string url, PushURLPolicy policy, double timeout, Completion done);

    const std::string& folder() const;
    // Downloads accepted and not yet ended.
    std::size_t pending() const;

    struct Job;

private:
    // What the worker thread works on. The thread shares it, so the last reference to the
    // downloader may even go away on the worker itself (from inside a completion).
    struct State;
    std::shared_ptr<State> state_;
    std::thread worker_;
};
