#pragma once

#include "foundation/NSPropertyList.h"
#include "foundation/NSRunLoop.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NSUserDefaults;

// Tells the observers of NSUserDefaultsDidChangeNotification when another process commits a change
// to a suite that this process has open. Only while someone observes: then an inotify watch on
// each open suite's Preferences folder wakes the run loop of the thread that began observing,
// `PRAGMA data_version` on a connection of its own says whether anything was committed, and the
// values compared with those last seen say which keys changed. Commits of this process update
// those values as they are made, so they are never told as another's.
class NSUserDefaultsMonitor {
    struct Watched;

public:
    static NSUserDefaultsMonitor& shared();

    void suiteOpened(const std::shared_ptr<NSUserDefaults>& suite);
    void suiteClosed(const NSUserDefaults* suite, const std::string& path);
    // Whether this process has the suite at `path` open. Makes nothing: before the first suite
    // opens, there is no monitor yet, and the answer is no.
    static bool isOpen(const std::string& path);

    // A write of this process to the suite at `path`: made while the guard lives, and told with
    // committed() once it is in the database.
    class LocalCommit {
    public:
        LocalCommit() = default;
        // `changes`: each key with its encoded value, or nullptr where the key is removed.
        void committed(const std::vector<std::pair<std::string_view, const std::vector<std::uint8_t>*>>& changes, bool replaceAll);

    private:
        friend class NSUserDefaultsMonitor;
        std::shared_ptr<Watched> suite_;
        std::unique_lock<std::mutex> lock_;
    };
    LocalCommit beginLocalCommit(const std::string& path);

private:
    NSUserDefaultsMonitor();
    void setObserved(bool observed);
    void startLocked(Watched& suite);
    void stopLocked(Watched& suite);
    void readEvents();
    void check(const std::shared_ptr<Watched>& suite);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Watched>> suites_; // by database path
    bool observed_ = false;
    int inotify_ = -1;
    std::shared_ptr<NSRunLoop> loop_;
    NSRunLoop::SourceID source_ = 0;
};
