#pragma once

#include "foundation/NSUserDefaultsError.h"

#include <string>
#include <string_view>

// Where one suite lives on disk, and the checks made before any of its files is read or written:
//
//   <root>/<group>/Library/Preferences/<group>.sqlite   and SQLite's -wal, -shm and -journal
//
// A new suite is built under a temporary name in the same folder and moved into place when whole.
class SuiteFiles {
public:
    SuiteFiles(const std::string& root, const std::string& group);

    const std::string& database() const { return database_; }
    const std::string& folder() const { return folder_; }
    std::string sideFile(std::string_view suffix) const { return database_ + std::string(suffix); }

    static constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm", "-journal"};

    // Refuses a name whose files SQLite or the file system could never open at this root.
    bool checkLength(NSUserDefaultsError& error) const;
    // Refuses, before anything is read or written, a container root, folder, database or side file
    // that is not the user's own or that anyone else may write, and folders above the root that
    // others could change (a sticky folder such as /tmp may hold the user's own root). Symbolic
    // links are followed when they belong to the user or to root; parts that do not exist yet pass.
    bool checkOwnership(NSUserDefaultsError& error) const;
    // Creates each missing folder down to the Preferences folder, mode 0700.
    bool createFolders(NSUserDefaultsError& error) const;

    // A new, empty, locked temporary file for building a suite; the lock lasts until `fd` is
    // closed and tells removeLeftovers that the creation is still going on. -1 on failure.
    int createTemporary(std::string& path, NSUserDefaultsError& error) const;
    // Removes the temporary files (and their side files) of creations that were interrupted,
    // sparing those whose creator still holds its lock.
    void removeLeftovers() const;

private:
    std::string root_; // absolute
    std::string group_;
    std::string folder_;
    std::string database_;
};
