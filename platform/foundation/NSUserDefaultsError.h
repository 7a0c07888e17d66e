#pragma once

#include <cerrno>
#include <string>

// Why a defaults suite could not be opened, read or written. Each kind asks for a different remedy
// from the person at the keyboard, so only Damaged says that the file itself is bad.
struct NSUserDefaultsError {
    enum class Kind {
        None,
        BadName,          // not an app-group identifier
        NameTooLong,      // the suite's paths would be longer than the file system or SQLite accepts
        NoContainer,      // no container root: neither VEXO_APP_GROUP_CONTAINERS nor a home folder
        NotEntitled,      // the main bundle's entitlements do not list the group
        Missing,          // no suite yet, and it was not to be created
        Unsafe,           // a folder or file of the suite is not the user's own, or others may write it
        PermissionDenied, // the system refused access
        ReadOnly,         // this process may read the suite but not write it
        Busy,             // another process held the suite past the busy timeout
        TooManyFiles,     // no file descriptor left, in the process or the system
        OutOfMemory,
        DiskFull,
        IOError,
        Damaged,          // the database or one value is damaged
        NotASuite,        // a file where the suite should be that is no defaults suite
        Other,
    };

    Kind kind = Kind::None;
    // One line for a person: what went wrong, and the path it concerns.
    std::string message;

    explicit operator bool() const { return kind != Kind::None; }

    // The kind of trouble a failed system call met.
    static Kind kindOfErrno(int err)
    {
        switch (err) {
        case EACCES:
        case EPERM:
            return Kind::PermissionDenied;
        case EROFS:
            return Kind::ReadOnly;
        case EMFILE:
        case ENFILE:
            return Kind::TooManyFiles;
        case ENOMEM:
            return Kind::OutOfMemory;
        case ENOSPC:
        case EDQUOT:
            return Kind::DiskFull;
        case ENAMETOOLONG:
            return Kind::NameTooLong;
        case EIO:
            return Kind::IOError;
        default:
            return Kind::Other;
        }
    }
};
