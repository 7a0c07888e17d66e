#pragma once

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A bad command line, in words for the person who typed it (without the program's name).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line of every program of the tree. Options are long ("--width 3" or "--width=3"),
// some with a one-letter alias ("-h"); each is handled the moment it is read, so the first bad
// word is the one reported, and an option given again is simply handled again (repeatable, or the
// last one wins, as its handler decides). "--" ends the options. "-" and a negative number
// ("-5", "-.5") are arguments, not options. A handler refuses with UsageError, or calls stop() to
// leave what follows for the program to read as it likes.
class OptionParser {
public:
    using FlagHandler = std::function<void()>;
    using ValueHandler = std::function<void(const std::string& value)>;

    explicit OptionParser(std::string program);

    OptionParser& flag(std::initializer_list<std::string_view> names, FlagHandler handler);
    OptionParser& value(std::initializer_list<std::string_view> names, ValueHandler handler);
    // Arguments that are no options, in order. Without a handler each one is refused.
    OptionParser& arguments(ValueHandler handler);
    // An option nobody declared; by default refused as "unknown option --x (see PROG --help)".
    OptionParser& unknownOption(ValueHandler handler);

    // Reads `args` (without the program's own name) in order; returns what stop() left unread.
    // Throws UsageError.
    std::vector<std::string> parse(const std::vector<std::string>& args);
    // From a handler: nothing after the word being handled is read.
    void stop() { stopped_ = true; }
    // Whether "--" has been read: every word after it is an argument.
    bool optionsEnded() const { return optionsEnded_; }

    const std::string& program() const { return program_; }
    // " (see PROG --help)", for a message that should send the person to the help.
    std::string seeHelp() const;

    // "-x" and "--x" are options; "-", "-5" and "-.5" are not.
    static bool looksLikeOption(std::string_view word);
    // The program's name as a person calls it: the last part of argv[0], or `fallback`.
    static std::string programName(const char* argv0, const char* fallback);

private:
    struct Option {
        std::vector<std::string> names;
        bool takesValue = false;
        FlagHandler onFlag;
        ValueHandler onValue;
    };
    const Option* find(std::string_view name) const;

    std::string program_;
    std::vector<Option> options_;
    ValueHandler onArgument_;
    ValueHandler onUnknown_;
    bool stopped_ = false;
    bool optionsEnded_ = false;
};
