#pragma once

#include "foundation/BinaryPropertyListSource.h"
#include "foundation/LazyPropertyListArray.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSObject.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUserDefaultsError.h"
#include "foundation/PassKey.h"

#include <chrono>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Posted, with the suite as the object, when another process has committed a change to a suite
// that this process has open; userInfo[NSUserDefaultsChangedKeysKey] lists the keys whose values
// changed (added, replaced or removed). Changes that land together come as one notice. Reads
// never cause one, nor do this process's own writes.
extern const NSNotificationName NSUserDefaultsDidChangeNotification;
extern const std::string NSUserDefaultsChangedKeysKey;

// A defaults suite shared by the programs of one app group: an SQLite database in the group's
// container, one row per key, each value a binary property list.
//
//   <root>/<group>/Library/Preferences/<group>.sqlite
//   CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)
//
// <root> is $VEXO_APP_GROUP_CONTAINERS, else $XDG_DATA_HOME/vexo/AppGroups, else
// ~/.local/share/vexo/AppGroups. Nothing is cached: every read asks the database, so a value
// another process wrote is seen at once. A database that is not a suite (unreadable, truncated,
// another schema) is never written to or replaced; it simply gives no store.
//
// Suites are read in whatever journal mode another program left them: only a write switches a
// suite to WAL, when it can do so at once. A suite this process may not write (the file, its
// folder or the file system read-only) opens for reading, and its writes fail as ReadOnly.
// Nothing is read or written in a container root, folder or file that is not the user's own or
// that others may write.
class NSUserDefaults final : public NSObject {
public:
    using Error = NSUserDefaultsError;
    // What went wrong in this thread's latest call on the store (the initialisers and every
    // operation below); kind None after a success, an absent key included. The widget host asks
    // it after a write failed, to say why a tap was not stored:
    //     if (!defaults || !defaults->setObjectForKey(entry, key)) report(NSUserDefaults::lastError());
    static const Error& lastError();

    // How long a call waits for another process that holds the suite: 5 s unless changed, for the
    // suites opened after the change.
    static std::chrono::milliseconds busyTimeout();
    static void setBusyTimeout(std::chrono::milliseconds timeout);

    // Whether arrayForKey reads a WAL suite's value in place (the default). A program that keeps
    // the array for long, such as a window, turns it off: while a value read in place lives it
    // holds a read snapshot, and while a snapshot is held the log cannot start over, so every
    // write by the player would make it grow. The value is then copied out once, holding nothing.
    static bool readsInPlace();
    static void setReadsInPlace(bool inPlace);

    // The suite of an app group the calling program is entitled to (its bundle's entitlements list
    // the group under "security.application-groups"). nullptr when the name is not an
    // app-group identifier, the entitlement is missing, or the container cannot be opened;
    // lastError() says which.
    static std::shared_ptr<NSUserDefaults> initWithSuiteName(const std::string& suiteName);

    enum class Creation { IfMissing, Never };
    // The owner's side: any suite in the user's own containers, with no entitlement check. For the
    // player on this machine and its tools. With Creation::Never a suite that does not exist yet
    // gives nullptr instead of being created. *error says why when the result is nullptr.
    static std::shared_ptr<NSUserDefaults> initWithSuiteNameForOwner(const std::string& suiteName, Creation creation = Creation::IfMissing,
                                                                     std::string* error = nullptr);

    // "group." followed by a reverse-DNS name: at least two labels of letters, digits and '-'
    // (no label starting or ending with '-'), at most 255 characters in all.
    static bool isAppGroupIdentifier(std::string_view name);
    static std::string containerRoot();
    // Where the suite's database lives; nullopt for a name that is not an app-group identifier.
    static std::optional<std::string> pathForSuiteName(std::string_view suiteName);

    const std::string& suiteName() const { return suiteName_; }
    const std::string& path() const { return path_; }

    // nullopt when the key is absent or its value cannot be read; in the second case *error (when
    // given) says why, and is left empty for an absent key. The data values in it are views of
    // one copy of the stored bytes: any one of them that is kept keeps all of those bytes.
    std::optional<NSPropertyList> objectForKey(std::string_view key, std::string* error = nullptr) const;
    // An array value read in place, for a list too large to decode whole: its length at once, each
    // element from the store when first used, as it stood when this call read it. nullopt when the
    // key is absent or holds no array (lastError() None), or the value is damaged that far
    // (lastError() Damaged, *error says why). An element found damaged later reads as absent and
    // sets lastError() to Damaged; one read sets it to None. While the array lives, it holds a
    // read snapshot on this suite's connection (on a suite in WAL mode while readsInPlace(); any
    // other is read whole), so writes go through another suite object.
    std::optional<LazyPropertyListArray> arrayForKey(std::string_view key, std::string* error = nullptr) const;
    // A value's stored bytes, a binary property list, for a reader that walks them where they lie
    // instead of decoding them whole: read in place on a suite in WAL mode, holding a read
    // snapshot on this suite's connection while the source lives (so sources taken one after
    // another show one version of the suite), else copied out at once, so that no writer waits.
    // nullptr when the key is absent (lastError() None) or the bytes cannot be had (*error says why).
    // Each read of the source sets lastError(): None, or why the store could not give the bytes.
    std::shared_ptr<const BinaryPropertyListSource> encodedValueForKey(std::string_view key, std::string* error = nullptr) const;
    // Stores a copy of `value`, replacing any earlier one, in a transaction of its own. False (with
    // *error) when the database refused the write; nothing is half-written either way.
    bool setObjectForKey(const NSPropertyList& value, std::string_view key, std::string* error = nullptr);
    // True when the key is gone afterwards (also when it was never there).
    bool removeObjectForKey(std::string_view key, std::string* error = nullptr);

    // Every key, in byte order.
    std::vector<std::string> allKeys(std::string* error = nullptr) const;
    // Every readable value; the keys whose values cannot be read go to *unreadable.
    std::optional<NSPropertyList::Dictionary> dictionaryRepresentation(std::vector<std::string>* unreadable = nullptr,
                                                                      std::string* error = nullptr) const;
    // Makes the suite hold exactly `contents`, in one transaction.
    bool replaceContentsWithDictionary(const NSPropertyList::Dictionary& contents, std::string* error = nullptr);

    // `readOnlyReason` is empty for a suite this process may write, else why it may not.
    NSUserDefaults(PassKey<NSUserDefaults>, std::string suiteName, std::string path, sqlite3* db, std::string readOnlyReason);
    ~NSUserDefaults() override;

private:
    static std::shared_ptr<NSUserDefaults> open(const std::string& suiteName, Creation creation, Error& error);
    bool write(const std::vector<std::pair<std::string_view, const NSPropertyList*>>& changes, bool replaceAll, Error& error);
    std::optional<NSPropertyList> read(std::string_view key, Error& error) const;
    friend class SuiteValueInPlace;
    std::vector<std::string> keys(Error& error) const;
    void switchToWALIfPossible();

    std::string suiteName_;
    std::string path_;
    sqlite3* db_;
    std::string readOnlyReason_;
    bool triedWAL_ = false;
    // The statement that reads a value, prepared once: it is read far more often than anything else.
    mutable sqlite3_stmt* valueQuery_ = nullptr;
    // One connection; calls from several threads take turns.
    mutable std::mutex mutex_;
};
