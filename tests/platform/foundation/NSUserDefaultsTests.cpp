/*
 * Exercises NSUserDefaults suites, which are SQLite databases whose `defaults` table maps keys to
 * binary property lists. The tests open a suite through the store, then look at it from outside:
 * over raw SQLite connections, by the bytes, names and modes of its files, or from a child process
 * that runs as a given user. Such a child reports by the string its function returns, where an
 * empty string means success. Environment, busy timeout and main bundle are changed by scope
 * objects, so the place of a declaration and the end of a block decide which settings a call sees.
 * Blocks and temporaries also decide when a suite closes, which matters wherever files or locks
 * are examined next.
 */
#include "StoreFixture.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using PL = NSPropertyList;
using Kind = NSUserDefaultsError::Kind;
using namespace std::chrono_literals;

// Runs SQL on a database file directly, as another program would.
void sql(const std::filesystem::path& path, const std::string& statements)
{
    // A failed ASSERT returns from this helper only; the calling test runs on and fails later at
    // whatever needed the database.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // sqlite3_exec allocates the message, so it is freed here, after the expectation above has
    // printed it. It stays null on success, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

mode_t modeOf(const std::filesystem::path& path)
{
    // Zeroed, so a failed stat yields mode 0, which matches none of the modes the callers expect.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

TEST(NSUserDefaultsNameTest, OnlyAppGroupIdentifiersAreSuiteNames)
{
    // Digits may open a label and hyphens may stand inside one, and two labels after "group" are
    // enough.
    for (const char* good : {"group.com.example.vexo", "group.a.b", "group.com.example-co.Vexo2", "group.0.1"})
        EXPECT_TRUE(NSUserDefaults::isAppGroupIdentifier(good)) << good;
    // The prefix has ten characters, so the name has 260, and its last label alone has 250.
    const std::string tooLong = "group.com." + std::string(250, 'a');
    // The name with the embedded NUL is built with an explicit length of 11 (nine characters, the
    // NUL and a "c"). Without it the string would end at the NUL and become the valid "group.a.b".
    // The list also holds path tricks, since a suite name becomes both a folder and a file name.
    for (const std::string& bad : std::vector<std::string>{"", "group.", "group.com", "com.example.vexo", "Group.com.example", "group..com", "group.com.",
                                  "group.com..x", "group.-a.b", "group.a-.b", "group.a.b/", "group.a/../../b", "group.../x", "group.a.b c",
                                  "group.a_b.c", std::string("group.a.b\0c", 11), "group.a.b\n", "group.caf\xc3\xa9.fr", tooLong})
        EXPECT_FALSE(NSUserDefaults::isAppGroupIdentifier(bad)) << bad;
}

TEST(NSUserDefaultsNameTest, ContainerRootFollowsTheEnvironment)
{
    {
        // The explicit root is used as it stands, while the two fallbacks below get
        // "vexo/AppGroups" added. The group name then appears twice in the path, as the container
        // folder and as the database's base name.
        EnvironmentScope root("VEXO_APP_GROUP_CONTAINERS", "/srv/groups");
        EXPECT_EQ(NSUserDefaults::containerRoot(), "/srv/groups");
        EXPECT_EQ(NSUserDefaults::pathForSuiteName("group.a.b"), "/srv/groups/group.a.b/Library/Preferences/group.a.b.sqlite");
        EXPECT_EQ(NSUserDefaults::pathForSuiteName("group.a/b"), std::nullopt);
    }
    // An empty value counts as no root at all, so the lookup moves on to XDG_DATA_HOME and then to
    // HOME. This scope and the next last to the end of the test, because the remaining cases
    // depend on both.
    EnvironmentScope noRoot("VEXO_APP_GROUP_CONTAINERS", "");
    EnvironmentScope home("HOME", "/home/listener");
    {
        EnvironmentScope data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(NSUserDefaults::containerRoot(), "/data/vexo/AppGroups");
    }
    // A relative XDG_DATA_HOME is passed over as if unset, which brings HOME's .local/share into
    // play.
    EnvironmentScope relative("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(NSUserDefaults::containerRoot(), "/home/listener/.local/share/vexo/AppGroups");
}

TEST_F(StoreTest, AnEntitledProgramOpensItsGroupAndNothingElse)
{
    // The wanted group comes second in the entitlement, so a check that looked at the first entry
    // alone would fail here.
    MainBundleScope bundle(folder.path() / "Widget.appex", groupEntitlements({"group.com.example.other", kGroup}));
    auto suite = NSUserDefaults::initWithSuiteName(kGroup);
    ASSERT_TRUE(suite);
    EXPECT_TRUE(suite->setObjectForKey(PL::integer(6), "activeSongInfo"));
    EXPECT_EQ(suite->objectForKey("activeSongInfo"), PL::integer(6));
    EXPECT_EQ(suite->path(), suitePath().string());

    EXPECT_FALSE(NSUserDefaults::initWithSuiteName("group.com.example.unlisted"));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName("group.com.example.vexo/../other"));
    // A refused name must not leave a container folder behind.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups/group.com.example.unlisted"));
}

TEST_F(StoreTest, WithoutTheEntitlementThereIsNoStore)
{
    const std::optional<PL> cases[] = {
        std::nullopt,                                                  // no Entitlements.plist
        groupEntitlements({}),                                         // an empty list
        groupEntitlements({"group.com.example.vex"}),                  // a near miss
        PL::dictionary({{"security.application-groups", PL::string(kGroup)}}), // not an array
        PL::array({PL::string(kGroup)}),                               // not a dictionary
    };
    // Each case gets a bundle folder of its own, so one without an Entitlements.plist cannot pick
    // up the list of an earlier case.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        MainBundleScope bundle(folder.path() / ("Case" + std::to_string(i) + ".appex"), cases[i]);
        EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup)) << "case " << i;
    }
    // The entitlement is checked before anything is created, so after all the refusals not even
    // the container root exists.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups"));
}

TEST_F(StoreTest, AnUnopenableContainerGivesNoStore)
{
    // With a regular file in the root's place, no folder can be made beneath it.
    writeFile(folder.path() / "AppGroups", "a file where the container root should be");
    MainBundleScope bundle(folder.path() / "Widget.appex", groupEntitlements({kGroup}));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup));
    std::string error;
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::IfMissing, &error));
    // The message has to name the path that failed, not just say that opening did.
    EXPECT_NE(error.find("AppGroups"), std::string::npos) << error;

    // A folder where the database should be is not a suite either.
    EnvironmentScope other("VEXO_APP_GROUP_CONTAINERS", (folder.path() / "Other").string());
    // create_directories makes the last component too, so a folder now bears the database's exact
    // name.
    std::filesystem::create_directories(folder.path() / "Other" / kGroup / "Library/Preferences" / (std::string(kGroup) + ".sqlite"));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup));
}

TEST_F(StoreTest, ValuesPersistAndEachOpenSeesTheLatest)
{
    // Both suites are open before the first write. The reader must therefore fetch each value from
    // the database when asked; anything it remembered from opening or from its previous read would
    // fail the comparisons.
    auto writer = openOwner();
    auto reader = openOwner();
    const PL list = upNextList(3, 100);
    ASSERT_TRUE(writer->setObjectForKey(list, "UpNextList"));
    EXPECT_EQ(reader->objectForKey("UpNextList"), list);
    ASSERT_TRUE(writer->setObjectForKey(PL::string("replaced"), "UpNextList"));
    EXPECT_EQ(reader->objectForKey("UpNextList"), PL::string("replaced"));
    writer.reset();
    reader.reset();

    auto again = openOwner();
    EXPECT_EQ(again->objectForKey("UpNextList"), PL::string("replaced"));
    EXPECT_EQ(again->objectForKey("absent"), std::nullopt);
    // The empty string is an ordinary key. It is stored after "UpNextList" but listed before it,
    // so allKeys answers in sorted order and not in order of insertion.
    ASSERT_TRUE(again->setObjectForKey(PL::real(6.0), ""));
    EXPECT_EQ(again->allKeys(), (std::vector<std::string>{"", "UpNextList"}));
    EXPECT_TRUE(again->removeObjectForKey("UpNextList"));
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(again->removeObjectForKey("never there"));
    EXPECT_EQ(again->objectForKey("UpNextList"), std::nullopt);
    EXPECT_EQ(again->objectForKey(""), PL::real(6.0));
}

TEST_F(StoreTest, AValueReadWholeOutlivesItsSuiteAndTheLaterWrites)
{
    const PL list = upNextList(3, 70000);
    auto suite = openOwner();
    ASSERT_TRUE(suite->setObjectForKey(list, "UpNextList"));
    auto read = suite->objectForKey("UpNextList");
    ASSERT_TRUE(read);
    // Copies one element out of the value read. The steps that follow take away everything it
    // might lean on, in turn: the stored row is overwritten, the value it came from is destroyed,
    // and the suite is closed. Data that still pointed into any of these would differ from the
    // original list or be gone.
    const PL artwork = *(*read->arrayValue())[2].objectForKey("SharedartworkData");
    ASSERT_TRUE(suite->setObjectForKey(upNextList(3, 70000, 1), "UpNextList"));
    read.reset();
    suite.reset();
    EXPECT_EQ(artwork, *(*list.arrayValue())[2].objectForKey("SharedartworkData"));
}

TEST_F(StoreTest, ReplacingTheContentsIsOneTransaction)
{
    auto suite = openOwner();
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "old"));
    // "old" is not among the new contents, so the equality below shows both that earlier keys are
    // removed and that the new ones are stored, an empty dictionary included.
    const PL::Dictionary contents = {{"UpNextList", upNextList(2, 10)}, {"activeSongInfo", PL::dictionary({})}};
    ASSERT_TRUE(suite->replaceContentsWithDictionary(contents));
    EXPECT_EQ(suite->dictionaryRepresentation(), contents);
}

TEST_F(StoreTest, FoldersAreOwnerOnlyAndFilesToo)
{
    auto suite = openOwner();
    // The write brings the -wal and -shm files into being, and the suite stays open through the
    // checks because SQLite normally deletes both when the last connection closes.
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "k"));
    const auto top = folder.path() / "AppGroups";
    // Every level is checked, since the store makes the whole chain from the container root down.
    for (const auto& dir : {top, top / kGroup, top / kGroup / "Library", top / kGroup / "Library/Preferences"})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(suitePath().string() + suffix), 0600u) << suffix;
    // Nothing is left from building the suite under a temporary name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(suitePath().parent_path()))
        ++files;
    // The three are the database, its log and its shared-memory index.
    EXPECT_EQ(files, 3u);
}

// Every kind of file that is not a suite: no store, and the file exactly as it was.
TEST_F(StoreTest, ADamagedDatabaseGivesNoStoreAndIsNeverWritten)
{
    // A real suite with some weight, to cut short.
    {
        auto suite = openOwner();
        ASSERT_TRUE(suite->setObjectForKey(upNextList(20, 4000), "UpNextList"));
    }
    // Read only after the block above has closed the suite: the last connection to close normally
    // copies the log into the main file, so these bytes hold the whole list.
    const std::string whole = readFile(suitePath());
    // Makes sure that the cuts below really cut. Half of more than 16384 bytes is more than 8192,
    // which lies beyond the 50, 100 and 4096 byte cases.
    ASSERT_GT(whole.size(), 16384u);

    TemporaryFolder foreignFolder;
    const auto foreign = foreignFolder.path() / "foreign.sqlite";
    // A sound SQLite file with no `defaults` table: only its schema gives it away.
    sql(foreign, "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x')");
    const auto extra = foreignFolder.path() / "extra.sqlite";
    // Here the `defaults` table is right, and the additional table alone makes the file foreign.
    sql(extra, "CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL); CREATE TABLE other (x)");
    const auto foreignWAL = foreignFolder.path() / "foreign-wal.sqlite";
    // The same foreign schema with a header that asks for a write-ahead log. Merely reading such a
    // database can make SQLite create -wal and -shm files beside it, which the loop below forbids.
    sql(foreignWAL, "PRAGMA journal_mode=WAL; CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x')");
    const auto columns = foreignFolder.path() / "columns.sqlite";
    // The table name matches but the columns do not, so looking for the name alone would accept
    // this file.
    sql(columns, "CREATE TABLE defaults (key TEXT PRIMARY KEY, value TEXT, extra INTEGER)");

    // The cases run from files with no usable header to sound databases with the wrong schema.
    // "garbage after the header" keeps SQLite's 100-byte file header and spoils everything behind
    // it, so a check of the header alone is not enough.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated header", whole.substr(0, 50)},
        {"truncated to one page", whole.substr(0, 4096)},
        {"truncated mid-file", whole.substr(0, whole.size() / 2)},
        {"garbage", std::string(8192, '\x5a')},
        {"garbage after the header", whole.substr(0, 100) + std::string(whole.size() - 100, '\x7f')},
        {"a text file", "UpNextList = (song one, song two)\n"},
        {"foreign schema", readFile(foreign)},
        {"foreign schema, write-ahead logged", readFile(foreignWAL)},
        {"an extra table", readFile(extra)},
        {"other columns", readFile(columns)},
    };
    MainBundleScope bundle(folder.path() / "Widget.appex", groupEntitlements({kGroup}));
    for (const auto& c : cases) {
        // Side files of the real suite would otherwise be paired with the new bytes, and would
        // also fail the existence checks at the end of the loop.
        std::filesystem::remove(suitePath().string() + "-wal");
        std::filesystem::remove(suitePath().string() + "-shm");
        writeFile(suitePath(), c.bytes);
        // Both ways in are tried, the entitled one and the owner's. The owner's call may create a
        // missing suite, and must not take a damaged file, even an empty one, for a missing one.
        EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup)) << c.name;
        std::string error;
        EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::IfMissing, &error)) << c.name;
        EXPECT_NE(error.find(suitePath().string()), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(readFile(suitePath()), c.bytes) << c.name;
        EXPECT_FALSE(std::filesystem::exists(suitePath().string() + "-wal")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(suitePath().string() + "-shm")) << c.name;
    }
}

TEST_F(StoreTest, ADamagedValueReadsAsAbsentAndTheOtherKeysStillWork)
{
    {
        auto suite = openOwner();
        ASSERT_TRUE(suite->setObjectForKey(PL::string("fine"), "activeSongInfo"));
        ASSERT_TRUE(suite->setObjectForKey(PL::integer(2), "other"));
    }
    // Written straight into the table, since setObjectForKey would encode the values properly. The
    // rows are a binary property list that is cut short, a text value, an XML property list stored
    // as a blob, and an integer. The suite was closed by the block above, so the next one opens
    // with the damage in place.
    sql(suitePath(), "INSERT INTO defaults VALUES ('UpNextList', x'62706c6973743030d10102'); "
                     "INSERT INTO defaults VALUES ('text', 'not a property list'); "
                     "INSERT INTO defaults VALUES ('xml', CAST('<plist><integer>6</integer></plist>' AS BLOB)); "
                     "INSERT INTO defaults VALUES ('number', 42)");
    auto suite = openOwner();
    std::string error;
    EXPECT_EQ(suite->objectForKey("UpNextList", &error), std::nullopt);
    EXPECT_EQ(error, "damaged value (binary property list too short)");
    // `error` still holds the message of the damaged read, so finding it empty afterwards shows
    // that a good read clears it. An absent key leaves it empty as well, which is how a caller
    // tells "absent" from "damaged": both return nullopt.
    EXPECT_EQ(suite->objectForKey("activeSongInfo", &error), PL::string("fine"));
    EXPECT_EQ(error, "");
    EXPECT_EQ(suite->objectForKey("absent", &error), std::nullopt);
    EXPECT_EQ(error, "");

    // Damaged keys are set aside in this list, in sorted order, and do not make the whole
    // dictionary fail.
    std::vector<std::string> unreadable;
    auto contents = suite->dictionaryRepresentation(&unreadable);
    ASSERT_TRUE(contents);
    EXPECT_EQ(*contents, (PL::Dictionary{{"activeSongInfo", PL::string("fine")}, {"other", PL::integer(2)}}));
    EXPECT_EQ(unreadable, (std::vector<std::string>{"UpNextList", "number", "text", "xml"}));
    // Stored values are binary property lists; another form is damage, not a second format, and
    // a number where bytes belong is no value that keeps changing.
    for (const char* key : {"xml", "number"}) {
        EXPECT_EQ(suite->objectForKey(key, &error), std::nullopt) << key;
        EXPECT_EQ(error, "damaged value (not a binary property list)") << key;
        EXPECT_FALSE(suite->arrayForKey(key, &error)) << key;
        EXPECT_EQ(NSUserDefaults::lastError().kind, Kind::Damaged) << key << ": " << error;
    }

    // A tap can still be stored, and overwriting the damaged value mends it.
    EXPECT_TRUE(suite->setObjectForKey(PL::string("tap"), "activeSongInfo"));
    EXPECT_TRUE(suite->setObjectForKey(upNextList(1, 1), "UpNextList"));
    EXPECT_EQ(suite->objectForKey("UpNextList"), upNextList(1, 1));
}

TEST_F(StoreTest, NeverCreationLeavesAMissingSuiteMissing)
{
    std::string error;
    // With Creation::Never a missing suite is an error, and none of the folders on the way to it
    // are made.
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::Never, &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups"));
}

// Another program's connection to a suite, kept open for as long as the test needs it.
class PlayerConnection {
public:
    // sqlite3_open creates a missing database, which the tests that let the player make a suite
    // rely on; the folder must exist already. A constructor cannot use ASSERT, which returns from
    // the function, so a failed open is recorded and the object lives on.
    explicit PlayerConnection(const std::filesystem::path& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    // sqlite3_close refuses while a prepared statement is left, which is why put and text finalize
    // theirs. An open transaction is rolled back, and the connection's locks go with it.
    ~PlayerConnection() { sqlite3_close(db_); }
    // The object owns its handle; a copy would close the same one a second time.
    PlayerConnection(const PlayerConnection&) = delete;
    PlayerConnection& operator=(const PlayerConnection&) = delete;

    void exec(const std::string& statements)
    {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK) << statements << ": " << (message ? message : "");
        sqlite3_free(message);
    }
    // Stores the value in the binary form, the only one the store accepts back. Outside a BEGIN
    // each call commits by itself, so a lock held by someone else shows up as a failed step.
    void put(const std::string& key, const PL& value)
    {
        const auto bytes = NSPropertyListSerialization::dataWithPropertyList(value, NSPropertyListSerialization::Format::Binary);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO defaults VALUES (?1, ?2)", -1, &stmt, nullptr), SQLITE_OK);
        // A length of -1 binds the key up to its first NUL. SQLITE_TRANSIENT makes SQLite take its
        // own copy, here and for the blob.
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    std::string text(const std::string& query)
    {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, query.c_str(), -1, &stmt, nullptr), SQLITE_OK) << query;
        // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into
        // `result` first. A step that fails also reads as "(no row)".
        std::string result = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "(no row)";
        sqlite3_finalize(stmt);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// The journal mode a database's header records.
std::string journalOf(const std::filesystem::path& path)
{
    // Looks at the file itself and not through a connection, which could take locks or create side
    // files and so disturb what the tests measure.
    const std::string bytes = readFile(path);
    // Bytes 18 and 19 of an SQLite header are its write and read versions, both 2 for a
    // write-ahead log. A file shorter than 20 bytes counts as rollback.
    return bytes.size() >= 20 && bytes[18] == 2 && bytes[19] == 2 ? "wal" : "rollback";
}

// Lists one level and only the names. As a set it compares equal whatever order the folder is read
// in.
std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void chownTree(const std::filesystem::path& top, uid_t uid)
{
    // The iterator below yields what is inside `top` but not `top` itself, so that is changed
    // first. lchown acts on a symbolic link and not on its target, and the uid serves as the group
    // id as well.
    ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

std::string describe(const NSUserDefaultsError& error)
{
    return "kind " + std::to_string(static_cast<int>(error.kind)) + ": " + error.message;
}

// A suite the player made with SQLite's defaults, in rollback-journal mode.
struct RollbackSuiteTest : StoreTest {
    const PL list = upNextList(3, 100);
    void SetUp() override
    {
        // SQLite makes the database file but no folders. The player's connection ends with this
        // function, so each test starts with nobody in the suite.
        std::filesystem::create_directories(suitePath().parent_path());
        PlayerConnection player(suitePath());
        player.exec("CREATE TABLE defaults (key text primary key not null, value blob not null)");
        player.put("UpNextList", list);
    }
};

TEST_F(RollbackSuiteTest, IsReadAsItIsAndSwitchedToWALOnlyByAWriteThatFindsItFree)
{
    const auto preferences = suitePath().parent_path();
    // Comparing against this set rules out a -wal, -shm or -journal file beside the database.
    const std::set<std::string> justTheDatabase = {suitePath().filename().string()};
    // A reader leaves the mode as it is, even with nobody else in the suite.
    EXPECT_EQ(openOwner()->objectForKey("UpNextList"), list);
    EXPECT_EQ(journalOf(suitePath()), "rollback");
    EXPECT_EQ(namesIn(preferences), justTheDatabase);

    PlayerConnection player(suitePath());
    // BEGIN alone takes no lock; the SELECT does, and the transaction keeps it until the COMMIT
    // further down.
    player.exec("BEGIN; SELECT count(*) FROM defaults"); // the player reads, and holds its read lock
    {
        // Declared ahead of openOwner, so that the short wait is in force for the opening and for
        // the write that has to give up.
        BusyTimeoutScope quick(50ms);
        auto suite = openOwner();
        ASSERT_TRUE(suite);
        EXPECT_EQ(suite->objectForKey("UpNextList"), list);
        EXPECT_EQ(journalOf(suitePath()), "rollback");
        EXPECT_EQ(namesIn(preferences), justTheDatabase);

        // A write cannot switch while the player reads, and cannot commit past its read either.
        EXPECT_FALSE(suite->setObjectForKey(PL::string("tap"), "activeSongInfo"));
        EXPECT_EQ(NSUserDefaults::lastError().kind, Kind::Busy) << describe(NSUserDefaults::lastError());
        EXPECT_EQ(journalOf(suitePath()), "rollback");
        EXPECT_EQ(namesIn(preferences), justTheDatabase);

        // Once the player is done, the same writer goes on in rollback mode: no switch, no error.
        player.exec("COMMIT");
        EXPECT_TRUE(suite->setObjectForKey(PL::string("tap"), "activeSongInfo")) << describe(NSUserDefaults::lastError());
        EXPECT_EQ(journalOf(suitePath()), "rollback");
    }
    // A writer that finds the suite free switches it, and the player reads on.
    auto suite = openOwner();
    // This takes a new suite object: the earlier one stayed in rollback mode even after the player
    // had finished.
    ASSERT_TRUE(suite->setObjectForKey(PL::string("second tap"), "activeSongInfo"));
    EXPECT_EQ(journalOf(suitePath()), "wal");
    // The player's connection dates from before the switch and must carry on without being
    // reopened.
    player.exec("SELECT count(*) FROM defaults");
    EXPECT_EQ(suite->objectForKey("UpNextList"), list);
}

// The store lays out the suites it makes for large values (big pages, a pointer map to find any
// offset of a value); a suite the player made keeps the layout the player gave it, through the
// store's writes and its switch to WAL, and stays the player's to read and rewrite.
TEST_F(StoreTest, SuitesTheStoreMakesAreLaidOutForLargeValuesAndOthersKeepTheirOwn)
{
    struct Case {
        const char* name;
        const char* group;
        const char* playerMakes; // nullptr: the store makes the suite
        const char* pageSize;
        const char* autoVacuum; // 0 none, 2 incremental
    };
    const Case cases[] = {
        {"made by the store", "group.com.example.store", nullptr, "32768", "2"},
        {"made by the player", "group.com.example.player", "PRAGMA page_size=8192; CREATE TABLE defaults (key text primary key not null, value blob not null)",
         "8192", "0"},
    };
    // The replacement has fewer elements than the original, so the player's rewrite has to give
    // pages back in both layouts before integrity_check looks at them.
    const PL list = upNextList(40, 20000);
    const PL rewritten = upNextList(30, 20000, 1);
    for (const Case& c : cases) {
        if (c.playerMakes) {
            std::filesystem::create_directories(suitePath(c.group).parent_path());
            // The connection is a temporary that closes at the end of this statement. The store
            // then finds the suite free, and its first write can switch it to WAL.
            PlayerConnection(suitePath(c.group)).exec(c.playerMakes);
        }
        auto suite = openOwner(c.group);
        ASSERT_TRUE(suite) << c.name;
        ASSERT_TRUE(suite->setObjectForKey(list, "UpNextList")) << c.name << ": " << describe(NSUserDefaults::lastError());
        EXPECT_EQ(journalOf(suitePath(c.group)), "wal") << c.name;

        PlayerConnection player(suitePath(c.group));
        EXPECT_EQ(player.text("PRAGMA page_size"), c.pageSize) << c.name;
        EXPECT_EQ(player.text("PRAGMA auto_vacuum"), c.autoVacuum) << c.name;
        player.put("UpNextList", rewritten);
        EXPECT_EQ(player.text("PRAGMA integrity_check"), "ok") << c.name;
        EXPECT_EQ(suite->objectForKey("UpNextList"), rewritten) << c.name;
        // arrayForKey is the way to read elements without first taking out the whole value. Index
        // 29 is the last of the 30 elements the player wrote, so fetching it has to reach the far
        // end of the value.
        auto inPlace = suite->arrayForKey("UpNextList");
        ASSERT_TRUE(inPlace) << c.name;
        EXPECT_EQ(inPlace->at(29), (*rewritten.arrayValue())[29]) << c.name;
    }
}

// An array read in place keeps the log from starting over for as long as it lives; a program that
// keeps its list for long reads it out instead. Either way the array stays the list it read.
TEST_F(StoreTest, AnArrayKeptForLongNeedNotHoldTheLogBack)
{
    // The setting outlives any one suite, so the scope puts it back to true for the tests that
    // follow.
    struct ReadsInPlaceScope {
        explicit ReadsInPlaceScope(bool inPlace) { NSUserDefaults::setReadsInPlace(inPlace); }
        ~ReadsInPlaceScope() { NSUserDefaults::setReadsInPlace(true); }
    };
    const PL list = upNextList(20, 20000);
    for (const bool inPlace : {true, false}) {
        ReadsInPlaceScope scope(inPlace);
        auto suite = openOwner();
        ASSERT_TRUE(suite->setObjectForKey(list, "UpNextList"));
        auto kept = suite->arrayForKey("UpNextList");
        ASSERT_TRUE(kept) << inPlace;

        PlayerConnection player(suitePath());
        player.put("UpNextList", upNextList(20, 20000, 1));
        player.put("UpNextList", upNextList(20, 20000, 2));
        EXPECT_EQ(player.text("PRAGMA wal_checkpoint(TRUNCATE)"), inPlace ? "1" : "0") << "busy, reading in place: " << inPlace;
        // The last element is fetched only after two overwrites. It still comes from the first
        // list in both runs, even when the log has been emptied in between.
        EXPECT_EQ(kept->at(19), (*list.arrayValue())[19]) << inPlace;
    }
}

// In rollback mode a reader's lock stops every writer: a read, small or large, holds none once
// it returns, though the suite stays open.
TEST_F(RollbackSuiteTest, AReadHoldsNoLockOnceItReturns)
{
    auto suite = openOwner();
    PlayerConnection player(suitePath()); // no busy timeout: a lock left behind fails its writes at once
    const PL large = upNextList(2, 300000);
    EXPECT_EQ(suite->objectForKey("UpNextList"), list);
    // A read that finds nothing must let go of its lock as well.
    EXPECT_EQ(suite->objectForKey("absent"), std::nullopt);
    // This is the actual lock check: put expects its step to finish, and a lock left over from the
    // reads above would make it fail.
    player.put("UpNextList", large);
    EXPECT_EQ(suite->objectForKey("UpNextList"), large);
    player.put("activeSongInfo", PL::string("tap"));
    // Neither the reads nor the player's writes move the suite to WAL.
    EXPECT_EQ(journalOf(suitePath()), "rollback");
}

// A player stopped in the middle of a write leaves a hot journal. A writer's first look rolls it
// back, as the player's own next open would; a user who may only read is told why there is no store.
TEST_F(RollbackSuiteTest, AWriteAnotherProgramLeftUnfinishedIsUndoneByTheFirstLook)
{
    // Leaves behind what a crash would. The tiny page cache forces changed pages into the database
    // file before any commit, so the journal is needed to undo them. _exit skips the destructor of
    // PlayerConnection, whose close would have rolled back and removed the journal.
    auto interruptedWrite = [&] {
        EXPECT_EQ(inChildAs(::geteuid(), [&]() -> std::string {
                      PlayerConnection player(suitePath());
                      player.exec("PRAGMA cache_size=1; BEGIN");
                      for (int i = 0; i < 500; ++i)
                          player.put("half." + std::to_string(i), upNextList(1, 500));
                      ::_exit(0); // no commit, no rollback
                  }),
                  "");
        // Inside the lambda this ASSERT leaves only the lambda, not the test.
        ASSERT_TRUE(std::filesystem::exists(suitePath().string() + "-journal"));
    };
    interruptedWrite();
    {
        auto suite = openOwner();
        ASSERT_TRUE(suite);
        // None of the "half." keys may show, although some of their pages had already reached the
        // file.
        EXPECT_EQ(suite->allKeys(), std::vector<std::string>{"UpNextList"});
        EXPECT_EQ(suite->objectForKey("UpNextList"), list);
    }
    EXPECT_FALSE(std::filesystem::exists(suitePath().string() + "-journal"));

    // The second half hands the files to another user, which takes root.
    if (::geteuid() != 0)
        return;
    interruptedWrite();
    // Lets the other user pass through the temporary folder to reach the suite.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    chownTree(folder.path() / "AppGroups", otherUser());
    ::chmod(suitePath().c_str(), 0400);
    // The owner may read the database but not write it (mode 0400), so the journal cannot be
    // rolled back. Until it is, the contents are not fit to be read, hence no store at all. Only
    // the start of the message is compared.
    EXPECT_EQ(inChildAs(otherUser(), [&]() -> std::string {
                  std::string message;
                  if (NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::Never, &message))
                      return "opened";
                  return NSUserDefaults::lastError().kind == Kind::ReadOnly && message.starts_with("read-only, and another program left a write unfinished")
                             ? ""
                             : describe(NSUserDefaults::lastError());
              }),
              "");
}

// Another program holding the suite past the timeout is busy, never damage, and the file is left
// as it was.
TEST_F(StoreTest, ASuiteHeldByAnotherProgramIsBusy)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        // Each journal mode gets its own container root, so the second round does not meet files
        // of the first.
        EnvironmentScope modeRoot("VEXO_APP_GROUP_CONTAINERS", (folder.path() / mode).string());
        const auto path = folder.path() / mode / kGroup / "Library/Preferences" / (std::string(kGroup) + ".sqlite");
        // The suite is a temporary and is closed by the end of this statement, leaving the holder
        // alone with the file when it changes the journal mode.
        ASSERT_TRUE(openOwner()->setObjectForKey(PL::integer(6), "k"));
        PlayerConnection holder(path);
        // In exclusive locking mode a connection keeps its locks after a commit. The empty
        // transaction therefore takes the lock, and COMMIT does not give it back.
        holder.exec(std::string("PRAGMA journal_mode=") + mode + "; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT");
        const std::string before = readFile(path);

        BusyTimeoutScope quick(50ms);
        std::string message;
        EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::Never, &message)) << mode;
        EXPECT_EQ(NSUserDefaults::lastError().kind, Kind::Busy) << mode << ": " << message;
        // The wait in the message comes from the scope above: 50 ms reads as 0.05 s.
        EXPECT_EQ(message, "busy (another program has held it for more than 0.05 s, or keeps it in exclusive locking mode): " + path.string());
        EXPECT_EQ(readFile(path), before) << mode;
    }
}

// Scarce resources and refused access each say what they are; none of them is called damage.
TEST_F(StoreTest, ResourceAndAccessTroubleSaysWhatItIs)
{
    ASSERT_TRUE(openOwner()->setObjectForKey(PL::integer(6), "k"));
    // Permission bits do not hold root back, so when the tests run as root the child takes on a
    // second user.
    const uid_t user = ::geteuid() == 0 ? otherUser() : ::geteuid();
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    chownTree(folder.path() / "AppGroups", user);
    const std::string path = suitePath().string();

    // setUp runs in the child because a lowered limit or an exhausted descriptor table would spoil
    // every later test; both end with the child. A changed file mode does not, so the loop
    // restores 0600 after each case.
    struct Case {
        const char* name;
        std::function<void()> setUp; // in the child
        Kind kind;
        std::string message;
    } cases[] = {
        {"too many open files",
         [] {
             rlimit limit {64, 64};
             ::setrlimit(RLIMIT_NOFILE, &limit);
             // Opens descriptors until the limit of 64 is reached and keeps them, so the store
             // cannot get one for the database.
             while (::open("/dev/null", O_RDONLY) >= 0) {
             }
         },
         Kind::TooManyFiles, "too many open files: " + path},
        {"out of memory", [] { sqlite3_hard_heap_limit64(4096); }, Kind::OutOfMemory, "out of memory: " + path},
        {"permission denied", [&] { ::chmod(path.c_str(), 0); }, Kind::PermissionDenied, "permission denied: " + path},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inChildAs(user, [&]() -> std::string {
                      c.setUp();
                      std::string message;
                      if (NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::Never, &message))
                          return "opened";
                      // The whole message is compared, so it must give the plain reason and the
                      // path and nothing else.
                      if (NSUserDefaults::lastError().kind != c.kind || message != c.message)
                          return describe(NSUserDefaults::lastError());
                      return "";
                  }),
                  "")
            << c.name;
        ::chmod(path.c_str(), 0600);
    }
}

// As a user without root's powers: a suite that may only be read shows its values, a write says
// why it cannot be stored, and nothing is left behind that would stop a later writer.
TEST_F(StoreTest, ASuiteThisUserMayOnlyReadIsReadAndLeavesNothingThatBlocksWriters)
{
    const uid_t user = ::geteuid() == 0 ? otherUser() : ::geteuid();
    // The test rests on permission bits that root would pass, so without a second user it would
    // prove nothing.
    if (user == 0)
        GTEST_SKIP() << "needs a user other than root";
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto preferences = suitePath().parent_path();
    // folderReadOnly picks which one thing loses its write permission: the Preferences folder
    // (0500) or the database (0400). The reason expected must name that one and show its mode.
    struct Case {
        const char* journal;
        bool folderReadOnly;
        std::string reason;
    } cases[] = {
        {"WAL", false, "read-only (the database is not writable by you, mode 0400): " + suitePath().string()},
        {"WAL", true, "read-only (its folder is not writable by you, mode 0500): " + preferences.string()},
        {"DELETE", false, "read-only (the database is not writable by you, mode 0400): " + suitePath().string()},
        {"DELETE", true, "read-only (its folder is not writable by you, mode 0500): " + preferences.string()},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.journal) + (c.folderReadOnly ? ", read-only folder" : ", read-only database");
        // Starts each case from nothing, since the one before left other owners, another journal
        // mode and stored values.
        std::filesystem::remove_all(folder.path() / "AppGroups");
        {
            // Creates the suite and closes it at once, as the result is not kept. The player must
            // be alone to change the journal mode, and must itself be closed before owners and
            // modes change below.
            openOwner();
            PlayerConnection player(suitePath());
            player.exec(std::string("PRAGMA journal_mode=") + c.journal);
            player.put("UpNextList", upNextList(2, 10));
        }
        chownTree(folder.path() / "AppGroups", user);
        ::chmod((c.folderReadOnly ? preferences : suitePath()).c_str(), c.folderReadOnly ? 0500 : 0400);

        EXPECT_EQ(inChildAs(user, [&]() -> std::string {
                      {
                          auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
                          if (!suite)
                              return "no store: " + describe(NSUserDefaults::lastError());
                          if (suite->objectForKey("UpNextList") != upNextList(2, 10))
                              return "the list does not read back";
                          std::string message;
                          if (suite->setObjectForKey(PL::string("tap"), "activeSongInfo", &message))
                              return "a write succeeded";
                          // Reading works, but the write must fail as ReadOnly, with the reason
                          // this case expects.
                          if (NSUserDefaults::lastError().kind != Kind::ReadOnly || message != c.reason)
                              return "write: " + describe(NSUserDefaults::lastError());
                      }
                      // Runs after the inner block has closed the suite, so what is found here was
                      // left behind. The database is passed over because the test itself made it
                      // read-only; any other file its owner cannot write would stop a later
                      // writer.
                      for (const auto& entry : std::filesystem::directory_iterator(preferences)) {
                          struct stat st {};
                          ::stat(entry.path().c_str(), &st);
                          if (entry.path() != suitePath() && !(st.st_mode & S_IWUSR))
                              return "left a file its owner cannot write: " + entry.path().string();
                      }
                      ::chmod(preferences.c_str(), 0700);
                      ::chmod(suitePath().c_str(), 0600);
                      // With the modes restored the same user opens the suite again, and now both
                      // the store and the player must be able to write.
                      auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
                      if (!suite || !suite->setObjectForKey(PL::string("tap"), "activeSongInfo"))
                          return "a later write failed: " + describe(NSUserDefaults::lastError());
                      PlayerConnection player(suitePath());
                      player.put("UpNextList", upNextList(1, 10)); // and so does the player's
                      return "";
                  }),
                  "")
            << name;
    }
}

// A read-only index that an earlier read of a read-only suite left behind no longer stops writers.
TEST_F(StoreTest, AReadOnlyIndexLeftBehindIsMadeWritableAgain)
{
    const uid_t user = ::geteuid() == 0 ? otherUser() : ::geteuid();
    if (user == 0)
        GTEST_SKIP() << "needs a user other than root";
    ASSERT_TRUE(openOwner()->setObjectForKey(PL::integer(1), "k"));
    const std::string shm = suitePath().string() + "-shm";
    // Stands in for the index of an earlier reader. SQLite keeps this index in blocks of 32768
    // bytes, and one of all zeros has no valid header, so it has to be rebuilt, which takes write
    // access.
    writeFile(shm, std::string(32768, '\0'));
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    // The index goes to the user along with the rest, and an owner may change a file's mode even
    // at 0400. That is what makes the repair possible.
    chownTree(folder.path() / "AppGroups", user);
    ::chmod(shm.c_str(), 0400);
    EXPECT_EQ(inChildAs(user, [&]() -> std::string {
                  auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
                  if (!suite || !suite->setObjectForKey(PL::integer(2), "k"))
                      return describe(NSUserDefaults::lastError());
                  return suite->objectForKey("k") == PL::integer(2) ? "" : "the write did not read back";
              }),
              "");
}

// A name whose files could never be opened is refused before anything is made.
TEST_F(StoreTest, ANameTooLongForItsPathIsRefusedWithNothingMade)
{
    // 241 characters make "<name>.sqlite-journal" one byte longer than a file name may be.
    std::string longName = "group.com";
    // Adds labels of at most 63 characters until the length is exact. From 9 characters each round
    // adds a dot and 63 more, giving 73, 137 and 201; the last label gets 241 - 201 - 1 = 39 and
    // ends at 241.
    while (longName.size() < 241)
        longName += "." + std::string(std::min<std::size_t>(63, 241 - longName.size() - 1), 'a');
    ASSERT_TRUE(NSUserDefaults::isAppGroupIdentifier(longName)) << longName;
    // A short name under a deep root: the path passes what SQLite opens.
    const auto deepRoot = folder.path() / std::string(200, 'r') / std::string(250, 's');
    struct Case {
        const char* name;
        std::filesystem::path root;
        std::string group;
        const char* words;
    } cases[] = {
        {"long file name", folder.path() / "AppGroups", longName, "name too long (with its journal's suffix the database's file name would be 256 bytes, more than the 255 this file system allows): "},
        {"long path", deepRoot, "group.com.example.vexo", "name too long (with its journal's suffix the database's path would be "},
    };
    for (const auto& c : cases) {
        EnvironmentScope caseRoot("VEXO_APP_GROUP_CONTAINERS", c.root.string());
        std::string message;
        // IfMissing would allow the store to create the suite, so the missing root afterwards
        // shows that the length is judged before any folder is made.
        EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(c.group, NSUserDefaults::Creation::IfMissing, &message)) << c.name;
        EXPECT_EQ(NSUserDefaults::lastError().kind, Kind::NameTooLong) << c.name << ": " << message;
        EXPECT_TRUE(message.starts_with(c.words)) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(c.root)) << c.name;
    }

    // At the bound: a database path of 504 bytes and its journal's 512 are what SQLite opens.
    for (const std::size_t length : {504u, 505u}) {
        const std::string tail = std::string("/") + kGroup + "/Library/Preferences/" + kGroup + ".sqlite";
        // Solves for the length of the last folder name. The database path consists of the
        // temporary folder, a slash, 200 letters, a slash, `rest` letters and the tail, so the 2
        // stands for the two slashes.
        const std::size_t rest = length - tail.size() - folder.path().string().size() - 2 - 200;
        // The subtraction is unsigned and wraps to a huge number when the temporary path is too
        // long. The upper bound catches that, and also keeps the name within the 255 bytes a file
        // name may have.
        ASSERT_TRUE(rest > 0 && rest < 256) << "the temporary folder's path is too long for this case";
        // The two rounds use different letters, so the 505-byte case cannot run into the folders
        // made by the 504-byte one.
        const std::string bound = (folder.path() / std::string(200, 'a') / std::string(rest, length == 504 ? 'b' : 'c')).string();
        ASSERT_EQ(bound.size() + tail.size(), length);
        EnvironmentScope boundRoot("VEXO_APP_GROUP_CONTAINERS", bound);
        auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup);
        if (length == 504)
            EXPECT_TRUE(suite && suite->setObjectForKey(PL::integer(1), "k")) << describe(NSUserDefaults::lastError());
        else
            EXPECT_EQ(NSUserDefaults::lastError().kind, Kind::NameTooLong) << describe(NSUserDefaults::lastError());
    }
}

// What an interrupted creation left goes at a later open, unless its creator still holds it.
TEST_F(StoreTest, LeftoversOfInterruptedCreationsGoUnlessTheirCreatorIsAtWork)
{
    // Makes the suite and closes it at once, so that the names collected next are those of a suite
    // at rest.
    openOwner();
    const auto preferences = suitePath().parent_path();
    const std::set<std::string> suite = namesIn(preferences);
    // Three situations: a leftover with its side files, a side file whose main file is gone, and a
    // leftover whose creator is still at work.
    for (const char* name : {".new-suite-Abc123", ".new-suite-Abc123-wal", ".new-suite-Abc123-journal", ".new-suite-Orphan-shm",
                             ".new-suite-Busy42", ".new-suite-Busy42-journal"})
        writeFile(preferences / name, "left over");
    // A flock belongs to the open file description and not to the process. The store's own attempt
    // in this same process therefore meets the lock, and the test can play the creator itself.
    const int creator = ::open((preferences / ".new-suite-Busy42").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(creator, LOCK_EX), 0);

    // Opening the suite is what triggers the cleaning. The held file must survive together with
    // its journal, although the lock is on the main file alone.
    openOwner();
    std::set<std::string> expected = suite;
    expected.insert({".new-suite-Busy42", ".new-suite-Busy42-journal"});
    EXPECT_EQ(namesIn(preferences), expected);

    ::close(creator); // the creator is gone
    openOwner();
    EXPECT_EQ(namesIn(preferences), suite);
}

// Like ssh with ~/.ssh: a container that is not the user's alone is neither read nor written.
// Run as root and, where root is allowed, as a second user with root as the other.
TEST_F(StoreTest, AContainerThatIsNotTheUsersAloneIsRefusedUntouched)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to other users";
    // The change functions below capture this by reference, so each sees the value set for the
    // current run and not the 0 it starts with.
    uid_t other = 0;             // the other one of root and a second user, set for each run
    const uid_t stranger = 4242; // neither the user nor root, in both runs
    const auto base = folder.path() / "base";
    const auto container = base / "AppGroups";
    const auto group = container / kGroup;
    const auto preferences = group / "Library/Preferences";
    const auto database = preferences / (std::string(kGroup) + ".sqlite");
    struct Case {
        // A sticky bit excuses a world-writable folder above the container root, but not the root
        // itself. Links are judged both by who owns the link and by who owns the folder it leads
        // to.
        const char* name;
        // Only the case that creates a new file needs `self`, to give that file the right owner.
        std::function<void(uid_t self)> change;
        std::string message; // empty: the suite opens
    } cases[] = {
        {"root owned by another user", [&](uid_t) { ::chown(container.c_str(), other, other); }, "unsafe folder (owned by "},
        {"world-writable root", [&](uid_t) { ::chmod(container.c_str(), 0777); }, "unsafe folder (others may write it, mode 0777): " + container.string()},
        {"sticky world-writable root", [&](uid_t) { ::chmod(container.c_str(), 01777); }, "unsafe folder (others may write it, mode 1777): " + container.string()},
        {"group-writable group folder", [&](uid_t) { ::chmod(group.c_str(), 0770); }, "unsafe folder (others may write it, mode 0770): " + group.string()},
        {"Preferences of another user", [&](uid_t) { ::chown(preferences.c_str(), other, other); }, "unsafe folder (owned by "},
        {"database of another user", [&](uid_t) { ::chown(database.c_str(), other, other); }, "unsafe database (owned by "},
        {"world-writable database", [&](uid_t) { ::chmod(database.c_str(), 0666); }, "unsafe database (others may write it, mode 0666): " + database.string()},
        {"world-writable log", [&](uid_t self) {
             const std::string wal = database.string() + "-wal";
             writeFile(wal, "");
             ::chown(wal.c_str(), self, self);
             ::chmod(wal.c_str(), 0666);
         },
         "unsafe file (others may write it, mode 0666): " + database.string() + "-wal"},
        {"world-writable folder above the root", [&](uid_t) { ::chmod(base.c_str(), 0777); }, "unsafe folder (others may write it, mode 0777): " + base.string()},
        {"sticky world-writable folder above the root", [&](uid_t) { ::chmod(base.c_str(), 01777); ::chown(base.c_str(), 0, 0); }, ""},
        {"a root that is another user's link", [&](uid_t) {
             // Moves the real container aside and puts a link in its place. Only the link belongs
             // to the stranger, so the refusal cannot come from the folder behind it.
             std::filesystem::rename(container, base / "real");
             std::filesystem::create_symlink("real", container);
             ::lchown(container.c_str(), stranger, stranger);
         }, "unsafe symbolic link (owned by "},
        {"a root that is the user's own link", [&](uid_t) {
             std::filesystem::rename(container, base / "real");
             std::filesystem::create_symlink(base / "real", container);
         }, ""},
        {"a link to another user's folder", [&](uid_t) {
             std::filesystem::rename(preferences, group / "Library/theirs");
             std::filesystem::create_symlink("theirs", preferences);
             ::chown((group / "Library/theirs").c_str(), other, other);
         }, "unsafe folder (owned by "},
    };
    for (const uid_t self : {uid_t(0), otherUser()}) {
        // Run as root the other owner is the second user; run as the second user it is root, whose
        // folders are refused just the same.
        other = self == 0 ? otherUser() : 0;
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + " (as uid " + std::to_string(self) + ")";
            // Rebuilds everything for each case, as the changes rename folders, plant links and
            // alter owners.
            std::filesystem::remove_all(base);
            std::filesystem::create_directories(base);
            ::chmod(folder.path().c_str(), 0755);
            ::chmod(base.c_str(), 0755);
            {
                EnvironmentScope scope("VEXO_APP_GROUP_CONTAINERS", container.string());
                ASSERT_TRUE(openOwner()->setObjectForKey(upNextList(2, 10), "UpNextList"));
            }
            // The suite was made as root, so it is handed to the user under test first. The case's
            // change must come afterwards, or this call would undo it.
            chownTree(container, self);
            c.change(self);
            // Taken after the change, so the comparison below covers only what the attempt to open
            // does.
            const std::string before = readFile(database.string());
            const auto files = namesIn(preferences);

            EnvironmentScope scope("VEXO_APP_GROUP_CONTAINERS", container.string());
            const std::string outcome = inChildAs(self, [&]() -> std::string {
                std::string message;
                auto suite = NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::IfMissing, &message);
                // An empty message marks a harmless arrangement, where the list must open and read
                // back. Otherwise the kind, the start of the message and its being a single line
                // are all checked.
                if (c.message.empty())
                    return suite && suite->objectForKey("UpNextList") == upNextList(2, 10) ? "" : "refused: " + message;
                if (suite)
                    return "opened";
                if (NSUserDefaults::lastError().kind != Kind::Unsafe || !message.starts_with(c.message) || message.find('\n') != std::string::npos)
                    return describe(NSUserDefaults::lastError());
                return "";
            });
            EXPECT_EQ(outcome, "") << name;
            // Only a refusal promises untouched files; a suite that opens may gain side files.
            if (!c.message.empty()) {
                EXPECT_EQ(readFile(database.string()), before) << name;
                EXPECT_EQ(namesIn(preferences), files) << name;
            }
        }
    }
}

} // namespace
