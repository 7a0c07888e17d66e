/*
 * Exercises the suite store from its name rules down to the SQLite file on disk. Stores are opened
 * in two ways: by suite name, which depends on the main bundle's entitlements, and as owner, which
 * these tests do without installing a bundle. The fixture points the container root at a temporary
 * folder, so the tests can inspect the files or plant their own. Raw SQLite calls build foreign or
 * damaged databases, which the store must then refuse or work around. Several tests close the
 * store first, because closing moves logged writes into the main file.
 */
#include "StoreFixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

using PL = NSPropertyList;

// Runs SQL on a database file directly, as another program would.
void sql(const std::filesystem::path& path, const std::string& statements)
{
    sqlite3* db = nullptr;
    // A fatal assertion returns only from this helper, which is why it returns void; the calling
    // test carries on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // One call runs several statements separated by semicolons. The message stays null on success,
    // hence the guard before streaming it.
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    // Closing the last connection to a write-ahead logged database folds the log into the main
    // file, so callers can read that file alone afterwards.
    sqlite3_close(db);
}

mode_t modeOf(const std::filesystem::path& path)
{
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // also fails the comparison.
    return st.st_mode & 07777;
}

TEST(NSUserDefaultsNameTest, OnlyAppGroupIdentifiersAreSuiteNames)
{
    for (const char* good : {"group.com.example.vexo", "group.a.b", "group.com.example-co.Vexo2", "group.0.1"})
        EXPECT_TRUE(NSUserDefaults::isAppGroupIdentifier(good)) << good;
    // This comes to 260 characters, all of them permitted, so length is the only reason to refuse
    // it.
    const std::string tooLong = "group.com." + std::string(250, 'a');
    // The name becomes part of a file path, so slashes and empty or dotted parts must not pass. At
    // least two parts have to follow "group". The explicit length 11 keeps the embedded zero byte
    // and the letter after it, which a plain literal would lose.
    for (const std::string& bad : std::vector<std::string>{"", "group.", "group.com", "com.example.vexo", "Group.com.example", "group..com", "group.com.",
                                  "group.com..x", "group.-a.b", "group.a-.b", "group.a.b/", "group.a/../../b", "group.../x", "group.a.b c",
                                  "group.a_b.c", std::string("group.a.b\0c", 11), "group.a.b\n", "group.caf\xc3\xa9.fr", tooLong})
        EXPECT_FALSE(NSUserDefaults::isAppGroupIdentifier(bad)) << bad;
}

TEST(NSUserDefaultsNameTest, ContainerRootFollowsTheEnvironment)
{
    {
        // When this variable is set it is the root itself, with no application folder added,
        // unlike the fallbacks below.
        EnvironmentScope root("VEXO_APP_GROUP_CONTAINERS", "/srv/groups");
        EXPECT_EQ(NSUserDefaults::containerRoot(), "/srv/groups");
        EXPECT_EQ(NSUserDefaults::pathForSuiteName("group.a.b"), "/srv/groups/group.a.b/Library/Preferences/group.a.b.sqlite");
        EXPECT_EQ(NSUserDefaults::pathForSuiteName("group.a/b"), std::nullopt);
    }
    // An empty value counts as unset, so the lookup moves on to the data folder and then to the
    // home folder.
    EnvironmentScope noRoot("VEXO_APP_GROUP_CONTAINERS", "");
    EnvironmentScope home("HOME", "/home/listener");
    {
        EnvironmentScope data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(NSUserDefaults::containerRoot(), "/data/vexo/AppGroups");
    }
    // The XDG rules require an absolute path, so a relative one is skipped and the default under
    // HOME applies.
    EnvironmentScope relative("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(NSUserDefaults::containerRoot(), "/home/listener/.local/share/vexo/AppGroups");
}

TEST_F(StoreTest, AnEntitledProgramOpensItsGroupAndNothingElse)
{
    // The wanted group is second in the list, so looking only at the first entry would fail.
    MainBundleScope bundle(folder.path() / "Widget.appex", groupEntitlements({"group.com.example.other", kGroup}));
    auto suite = NSUserDefaults::initWithSuiteName(kGroup);
    ASSERT_TRUE(suite);
    EXPECT_TRUE(suite->setObjectForKey(PL::integer(6), "activeSongInfo"));
    EXPECT_EQ(suite->objectForKey("activeSongInfo"), PL::integer(6));
    EXPECT_EQ(suite->path(), suitePath().string());

    // This name is well formed and fails only for want of an entitlement; the next one is refused
    // for its form.
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName("group.com.example.unlisted"));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName("group.com.example.vexo/../other"));
    // Refusal has to come before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups/group.com.example.unlisted"));
}

TEST_F(StoreTest, WithoutTheEntitlementThereIsNoStore)
{
    // The near miss is a prefix of the real group name, so the match must be on the whole string.
    // The last two cases have the right text in the wrong shape.
    const std::optional<PL> cases[] = {
        std::nullopt,                                                  // no Entitlements.plist
        groupEntitlements({}),                                         // an empty list
        groupEntitlements({"group.com.example.vex"}),                  // a near miss
        PL::dictionary({{"security.application-groups", PL::string(kGroup)}}), // not an array
        PL::array({PL::string(kGroup)}),                               // not a dictionary
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case gets its own folder, because the scope does not delete an Entitlements.plist
        // left there by an earlier one.
        MainBundleScope bundle(folder.path() / ("Case" + std::to_string(i) + ".appex"), cases[i]);
        EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup)) << "case " << i;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups"));
}

TEST_F(StoreTest, AnUnopenableContainerGivesNoStore)
{
    // A plain file blocks the path, so the container folders cannot be made beneath it.
    writeFile(folder.path() / "AppGroups", "a file where the container root should be");
    MainBundleScope bundle(folder.path() / "Widget.appex", groupEntitlements({kGroup}));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup));
    std::string error;
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::IfMissing, &error));
    // The message has to name the path, so that a failed open can be traced to its place on disk.
    EXPECT_NE(error.find("AppGroups"), std::string::npos) << error;

    // A folder where the database should be is not a suite either.
    EnvironmentScope other("VEXO_APP_GROUP_CONTAINERS", (folder.path() / "Other").string());
    std::filesystem::create_directories(folder.path() / "Other" / kGroup / "Library/Preferences" / (std::string(kGroup) + ".sqlite"));
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup));
}

TEST_F(StoreTest, ValuesPersistAndEachOpenSeesTheLatest)
{
    auto writer = openOwner();
    // Opened before anything is written, so the reads below prove that an open store looks at the
    // database again and does not answer from an old copy.
    auto reader = openOwner();
    const PL list = upNextList(3, 100);
    ASSERT_TRUE(writer->setObjectForKey(list, "UpNextList"));
    EXPECT_EQ(reader->objectForKey("UpNextList"), list);
    ASSERT_TRUE(writer->setObjectForKey(PL::string("replaced"), "UpNextList"));
    EXPECT_EQ(reader->objectForKey("UpNextList"), PL::string("replaced"));
    // Both connections are closed before reopening, so the next read can only come from disk.
    writer.reset();
    reader.reset();

    auto again = openOwner();
    EXPECT_EQ(again->objectForKey("UpNextList"), PL::string("replaced"));
    EXPECT_EQ(again->objectForKey("absent"), std::nullopt);
    // The empty string is a valid key. It was written last yet is listed first below.
    ASSERT_TRUE(again->setObjectForKey(PL::real(6.0), ""));
    EXPECT_EQ(again->allKeys(), (std::vector<std::string>{"", "UpNextList"}));
    EXPECT_TRUE(again->removeObjectForKey("UpNextList"));
    // Removing a key that is not there counts as success, so callers need not check first.
    EXPECT_TRUE(again->removeObjectForKey("never there"));
    EXPECT_EQ(again->objectForKey("UpNextList"), std::nullopt);
    EXPECT_EQ(again->objectForKey(""), PL::real(6.0));
}

TEST_F(StoreTest, ReplacingTheContentsIsOneTransaction)
{
    auto suite = openOwner();
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "old"));
    // "old" is missing here on purpose: the equality below fails if the call merges into the
    // existing contents without clearing them.
    const PL::Dictionary contents = {{"UpNextList", upNextList(2, 10)}, {"activeSongInfo", PL::dictionary({})}};
    ASSERT_TRUE(suite->replaceContentsWithDictionary(contents));
    EXPECT_EQ(suite->dictionaryRepresentation(), contents);
}

TEST_F(StoreTest, FoldersAreOwnerOnlyAndFilesToo)
{
    auto suite = openOwner();
    // The write, with the suite still open, keeps the -wal and -shm files in place for the mode
    // checks below.
    ASSERT_TRUE(suite->setObjectForKey(PL::integer(1), "k"));
    const auto top = folder.path() / "AppGroups";
    // Every level is checked, since each folder is created separately and one with wider
    // permissions would expose its listing.
    for (const auto& dir : {top, top / kGroup, top / kGroup / "Library", top / kGroup / "Library/Preferences"})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(suitePath().string() + suffix), 0600u) << suffix;
    // Nothing is left from building the suite under a temporary name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(suitePath().parent_path()))
        ++files;
    // The three are the database, its log and its shared-memory file.
    EXPECT_EQ(files, 3u);
}

// Every kind of file that is not a suite: no store, and the file exactly as it was.
TEST_F(StoreTest, ADamagedDatabaseGivesNoStoreAndIsNeverWritten)
{
    // A real suite with some weight, to cut short.
    {
        auto suite = openOwner();
        // Twenty entries of 4000 bytes give 80,000 bytes of artwork, enough for many pages. The
        // block then closes the suite so that the main file is complete when it is read.
        ASSERT_TRUE(suite->setObjectForKey(upNextList(20, 4000), "UpNextList"));
    }
    const std::string whole = readFile(suitePath());
    // Above 16384 bytes, both the cut at 4096 and the cut at half the size really remove data.
    ASSERT_GT(whole.size(), 16384u);

    TemporaryFolder foreignFolder;
    const auto foreign = foreignFolder.path() / "foreign.sqlite";
    sql(foreign, "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x')");
    const auto extra = foreignFolder.path() / "extra.sqlite";
    // The defaults table has the expected columns here; the second table alone makes the file
    // foreign.
    sql(extra, "CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL); CREATE TABLE other (x)");
    const auto foreignWAL = foreignFolder.path() / "foreign-wal.sqlite";
    // The journal mode is stored in the file itself, so merely opening this one in the usual way
    // could create -wal and -shm files beside it.
    sql(foreignWAL, "PRAGMA journal_mode=WAL; CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x')");
    const auto columns = foreignFolder.path() / "columns.sqlite";
    sql(columns, "CREATE TABLE defaults (key TEXT PRIMARY KEY, value TEXT, extra INTEGER)");

    // SQLite takes an empty file for a new database, so the first case checks that the store does
    // not fill it in. Keeping the first 100 bytes leaves the SQLite header intact, so that case
    // gets past a check of the header alone.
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
        // Files left over from the real suite or an earlier case would be taken as belonging to
        // the new database and would spoil the checks at the end of the loop.
        std::filesystem::remove(suitePath().string() + "-wal");
        std::filesystem::remove(suitePath().string() + "-shm");
        writeFile(suitePath(), c.bytes);
        EXPECT_FALSE(NSUserDefaults::initWithSuiteName(kGroup)) << c.name;
        std::string error;
        // IfMissing permits creating a suite, not replacing a file that is already there.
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
    // The three rows fail in different ways: a blob that is too short, a value stored as text, and
    // a well-formed XML property list. The cast matters, because without it SQLite would store the
    // XML as text too.
    sql(suitePath(), "INSERT INTO defaults VALUES ('UpNextList', x'62706c6973743030d10102'); "
                     "INSERT INTO defaults VALUES ('text', 'not a property list'); "
                     "INSERT INTO defaults VALUES ('xml', CAST('<plist><integer>6</integer></plist>' AS BLOB))");
    auto suite = openOwner();
    std::string error;
    EXPECT_EQ(suite->objectForKey("UpNextList", &error), std::nullopt);
    EXPECT_EQ(error, "damaged value (binary property list too short)");
    EXPECT_EQ(suite->objectForKey("activeSongInfo", &error), PL::string("fine"));
    // The same string is passed to every call, so this shows that a successful read clears the
    // earlier message.
    EXPECT_EQ(error, "");
    EXPECT_EQ(suite->objectForKey("absent", &error), std::nullopt);
    // An empty error is what tells a missing key from a damaged one, since both return no value.
    EXPECT_EQ(error, "");

    // Damaged entries do not fail the whole read: their keys are collected here and the readable
    // ones are still returned.
    std::vector<std::string> unreadable;
    auto contents = suite->dictionaryRepresentation(&unreadable);
    ASSERT_TRUE(contents);
    EXPECT_EQ(*contents, (PL::Dictionary{{"activeSongInfo", PL::string("fine")}, {"other", PL::integer(2)}}));
    EXPECT_EQ(unreadable, (std::vector<std::string>{"UpNextList", "text", "xml"}));
    // Stored values are binary property lists; another form is damage, not a second format.
    EXPECT_EQ(suite->objectForKey("xml", &error), std::nullopt);
    // The general reader accepts XML, so the store has to check the form before it decodes.
    EXPECT_EQ(error, "damaged value (not a binary property list)");

    // A tap can still be stored, and overwriting the damaged value mends it.
    EXPECT_TRUE(suite->setObjectForKey(PL::string("tap"), "activeSongInfo"));
    EXPECT_TRUE(suite->setObjectForKey(upNextList(1, 1), "UpNextList"));
    EXPECT_EQ(suite->objectForKey("UpNextList"), upNextList(1, 1));
}

TEST_F(StoreTest, ASuiteThePlayerCreatedIsUsedAsItIs)
{
    // The player creates the suite with the same table and may leave it in rollback-journal mode.
    std::filesystem::create_directories(suitePath().parent_path());
    // SQLite does not create folders, so they are made first. The table is spelled in lower case
    // with its constraints in another order than in the damaged-file test, and SQLite keeps the
    // text as written, so comparing it with that spelling would reject this suite.
    sql(suitePath(), "CREATE TABLE defaults (key text primary key not null, value blob not null)");
    auto suite = openOwner();
    ASSERT_TRUE(suite->setObjectForKey(PL::boolean(true), "k"));
    EXPECT_EQ(suite->objectForKey("k"), PL::boolean(true));
}

TEST_F(StoreTest, NeverCreationLeavesAMissingSuiteMissing)
{
    std::string error;
    EXPECT_FALSE(NSUserDefaults::initWithSuiteNameForOwner(kGroup, NSUserDefaults::Creation::Never, &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    // Never must also leave the folders uncreated, not just the database.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "AppGroups"));
}

} // namespace
