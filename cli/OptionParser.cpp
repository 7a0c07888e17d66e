/*
 * Walks a command line word by word and gives each word to its handler before looking at the next.
 * The declaring methods fill a list of options and return the parser, so calls chain; they must
 * come before parse(), which looks each option up by its exact name. Because handlers run during
 * the walk, one that sets the stop flag ends it between two words.
 */
#include "OptionParser.h"

#include <algorithm>

OptionParser::OptionParser(std::string program) : program_(std::move(program)) {}

OptionParser& OptionParser::flag(std::initializer_list<std::string_view> names, FlagHandler handler)
{
    options_.push_back(Option{{names.begin(), names.end()}, false, std::move(handler), nullptr});
    return *this;
}

OptionParser& OptionParser::value(std::initializer_list<std::string_view> names, ValueHandler handler)
{
    options_.push_back(Option{{names.begin(), names.end()}, true, nullptr, std::move(handler)});
    return *this;
}

OptionParser& OptionParser::arguments(ValueHandler handler)
{
    onArgument_ = std::move(handler);
    return *this;
}

OptionParser& OptionParser::unknownOption(ValueHandler handler)
{
    onUnknown_ = std::move(handler);
    return *this;
}

std::string OptionParser::seeHelp() const
{
    return " (see " + program_ + " --help)";
}

bool OptionParser::looksLikeOption(std::string_view word)
{
    // "--" passes this test as well, so parse() has to check for it before looking up a name.
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') && word[1] != '.';
}

std::string OptionParser::programName(const char* argv0, const char* fallback)
{
    std::string_view name = argv0 && *argv0 ? argv0 : fallback;
    // "/usr/bin/tempo" gives "tempo"; a name that ends in a slash is kept whole, since cutting it
    // would leave nothing.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size())
        name.remove_prefix(slash + 1);
    return std::string(name);
}

const OptionParser::Option* OptionParser::find(std::string_view name) const
{
    // If two options share a name, the one declared first is found.
    for (const auto& option : options_)
        if (std::find(option.names.begin(), option.names.end(), name) != option.names.end())
            return &option;
    return nullptr;
}

std::vector<std::string> OptionParser::parse(const std::vector<std::string>& args)
{
    // Both flags are cleared so that one parser can read several command lines in turn.
    stopped_ = false;
    optionsEnded_ = false;
    std::size_t i = 0;
    while (i < args.size() && !stopped_) {
        const std::string& word = args[i++];
        if (optionsEnded_ || !looksLikeOption(word)) {
            if (!onArgument_)
                throw UsageError("unexpected argument \"" + word + "\"" + seeHelp());
            onArgument_(word);
            continue;
        }
        if (word == "--") {
            optionsEnded_ = true;
            continue;
        }
        // --name=VALUE, for long options only: "-h=x" is no form of -h.
        std::string_view name = word;
        const std::string* inlineValue = nullptr;
        std::string given;
        // The first "=" splits the word: "--name=a=b" gives "a=b", and "--name=" gives an empty
        // value that still counts as given.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            given = word.substr(eq + 1);
            inlineValue = &given;
            name = name.substr(0, eq);
        }
        const Option* option = find(name);
        if (!option) {
            const std::string unknown(name);
            if (!onUnknown_)
                throw UsageError("unknown option " + unknown + seeHelp());
            onUnknown_(unknown);
            continue;
        }
        if (!option->takesValue) {
            if (inlineValue)
                throw UsageError(std::string(name) + " takes no value");
            option->onFlag();
            continue;
        }
        if (inlineValue) {
            option->onValue(*inlineValue);
            continue;
        }
        if (i >= args.size())
            throw UsageError(std::string(name) + " needs a value");
        // The next word is the value whatever it looks like, even "--" or another option's name.
        option->onValue(args[i++]);
    }
    // The index is already past the handled word and its value, so the rest starts right after
    // them; it is empty if nothing stopped the walk.
    return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
}
