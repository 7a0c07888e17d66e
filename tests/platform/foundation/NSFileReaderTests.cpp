/*
 * Reads paths under a size limit and compares the whole contents, or the errno value given with a
 * refusal. The paths lie in one temporary folder, set up before the cases run.
 */
#include "TemporaryFolder.h"

#include "foundation/NSFileReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(NSFileReaderTest, ReadsRegularFilesWholeUpToTheLimitAndRefusesTheRest)
{
    TemporaryFolder folder{"vexo-file-reader"};
    const auto at = [&](const char* name) { return (folder.path() / name).string(); };
    std::ofstream(at("empty"));
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // any read.
    std::ofstream(at("ten")) << "0123456789";
    fs::create_directory(at("folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::size_t limit;
        std::optional<std::string> contents; // nullopt: refused
        int error;
    };
    // The limit is inclusive: ten bytes pass at 10, and at 9 the file is refused, not cut short.
    const Case cases[] = {
        {"ten", 10, "0123456789", 0},
        {"ten", 1 << 20, "0123456789", 0},
        {"empty", 0, "", 0},
        {"ten", 9, std::nullopt, EFBIG},
        {"missing", 10, std::nullopt, ENOENT},
        {"folder", 10, std::nullopt, EINVAL},
        {"fifo", 10, std::nullopt, EINVAL}, // refused at once, not waited on for a writer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(c.limit));
        int error = 0;
        const auto bytes = NSFileReader::contentsOfPath(at(c.name), c.limit, &error);
        // Stops here on a mismatch, since c.contents is dereferenced below whenever bytes holds a
        // value.
        ASSERT_EQ(bytes.has_value(), c.contents.has_value());
        if (bytes)
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.contents);
        else
            EXPECT_EQ(error, c.error);
    }
}

} // namespace
