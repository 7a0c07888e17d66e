/*
 * Checks how a command line is split into options, values and arguments, and the exact wording
 * when it is refused. The helper builds a parser whose handlers write into a plain record, which
 * the tests compare with what they expect. Errors arrive as exceptions from parsing, so the
 * refusal cases run the same helper and catch them.
 */
#include "OptionParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A program with a flag, a value, a repeatable value and arguments, that writes down what it read.
struct Reading {
    bool verbose = false;
    std::optional<std::string> width;
    std::vector<std::string> taps;
    std::vector<std::string> arguments;
    std::vector<std::string> rest;
};

// The handlers hold references to the local record and parser, so they may run only during the
// parse call below. Words left unread after a stop come back as its result.
Reading read(const std::vector<std::string>& args, bool stopAtSecondArgument = false)
{
    Reading r;
    OptionParser parser("prog");
    parser.flag({"--verbose", "-v"}, [&] { r.verbose = true; })
        .value({"--width"}, [&](const std::string& v) { r.width = v; })
        .value({"--tap"}, [&](const std::string& v) { r.taps.push_back(v); })
        .arguments([&](const std::string& word) {
            r.arguments.push_back(word);
            // Stops from inside a handler, so the second argument is itself still recorded.
            if (stopAtSecondArgument && r.arguments.size() == 2)
                parser.stop();
        });
    r.rest = parser.parse(args);
    return r;
}

TEST(OptionParserTest, ReadsEveryFormInOrder)
{
    const Reading r = read({"--width", "3", "-v", "a", "--tap=1", "--tap", "-2", "-", "-.5", "--", "--verbose", "-x", "--width=9"});
    EXPECT_TRUE(r.verbose);
    EXPECT_EQ(r.width, "3"); // after "--" nothing is an option
    EXPECT_EQ(r.taps, (std::vector<std::string>{"1", "-2"})); // a value is taken as it is, "-" first or not
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"a", "-", "-.5", "--verbose", "-x", "--width=9"}));
    EXPECT_TRUE(r.rest.empty());

    EXPECT_EQ(read({"--width=", "--width", "x=y"}).width, "x=y"); // the last one wins; "=" belongs to the value
    EXPECT_EQ(read({"--width="}).width, "");
}

TEST(OptionParserTest, StopLeavesTheRestUnread)
{
    const Reading r = read({"a", "b", "--", "--bogus", "--verbose"}, true);
    EXPECT_FALSE(r.verbose);
    // The "--" is still in the rest: after the stop it was not consumed as a separator.
    EXPECT_EQ(r.rest, (std::vector<std::string>{"--", "--bogus", "--verbose"}));
}

TEST(OptionParserTest, RefusesABadCommandLineInOneLine)
{
    // An unknown long option is named without its "=" part, while "-v=1" is quoted whole.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus (see prog --help)"},
        {{"--bogus=1"}, "unknown option --bogus (see prog --help)"},
        {{"-v=1"}, "unknown option -v=1 (see prog --help)"},
        {{"--verbose=yes"}, "--verbose takes no value"},
        {{"--tap", "1", "--width"}, "--width needs a value"},
    };
    for (const auto& c : cases) {
        try {
            read(c.args);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test.
            ADD_FAILURE() << c.args.front() << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    OptionParser strict("prog");
    EXPECT_THROW(strict.parse({"stray"}), UsageError) << "no arguments handler: every argument is refused";
}

TEST(OptionParserTest, NamesTheProgramAsItWasCalled)
{
    // The last path component is the name; a null or empty path gives the fallback.
    EXPECT_EQ(OptionParser::programName("/usr/lib/vexo/VexoWidget.appex/VexoWidget", "x"), "VexoWidget");
    EXPECT_EQ(OptionParser::programName("tempo", "x"), "tempo");
    EXPECT_EQ(OptionParser::programName(nullptr, "fallback"), "fallback");
    EXPECT_EQ(OptionParser::programName("", "fallback"), "fallback");
}

} // namespace
