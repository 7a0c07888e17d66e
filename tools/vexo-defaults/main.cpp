// vexo-defaults: the shared defaults suites from the shell, as the player on this machine sees them.

#include "foundation/BinaryPropertyList.h"
#include "foundation/NSFileWriter.h"
#include "foundation/NSStandardStreams.h"
#include "foundation/NSString.h"
#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/XMLPropertyListWriter.h"

#include "ExitStatus.h"
#include "OptionParser.h"
#include "PropertyListJSON.h"
#include "PropertyListJSONWriter.h"
#include "SuiteWatch.h"
#include "VexoVersion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: vexo-defaults [--json] COMMAND ARGUMENTS

The shared defaults suites of the app groups in this user's containers
($VEXO_APP_GROUP_CONTAINERS, else $XDG_DATA_HOME/vexo/AppGroups, else ~/.local/share/vexo/AppGroups).
SUITE is an app-group identifier such as group.com.example.vexo.

commands:
  read SUITE [KEY]         print KEY's value, or the whole suite as one dictionary
  write SUITE KEY [--] VALUE
                           store VALUE, a string, under KEY (creating the suite if needed); a
                           VALUE that begins with "-" needs the -- before it; or
  write SUITE KEY --int N | --real X | --bool true|false
                         | --data-file FILE | --plist FILE | --json FILE
                           store a number, a boolean, a file's bytes as data, or any value
                           read from an XML or binary property list or a JSON file
  delete SUITE KEY         remove KEY
  import SUITE FILE        make the suite hold exactly the dictionary in FILE (an XML or binary
                           property list; JSON with --json), in one transaction
  watch SUITE [KEY]        print one JSON line, {"key": KEY, "value": VALUE}, for each change that
                           another program commits to the suite (VALUE null for a removed key),
                           only KEY's when given; until ^C or SIGTERM
  export SUITE [FILE]      write the whole suite as one XML property-list dictionary (JSON with
                           --json) to FILE, or to standard output

options:
  --json    print JSON instead of XML property lists; import reads JSON. In JSON, data is
            {"$data": BASE64}, a date {"$date": ISO8601}, and 6 and 6.0 are an integer and a real.
  --help    show this text
  --version show the version
  --        end of the options: a SUITE, KEY or FILE after it may begin with "-". In write,
            a -- right before VALUE makes VALUE a string, whatever it holds.
            --help and --version count only before SUITE.

A FILE of "-" is standard input (standard output for export). An export is written whole or not
at all, and one that meets damaged values leaves FILE as it was. A new FILE is readable by you
alone (0600); one that exists keeps its mode, and a symbolic link keeps pointing to it. A FILE that
is no regular file (a terminal, a FIFO, a device) is written in place, never replaced.
Exit status:
   0  success
  64  bad arguments, a SUITE that is no app-group identifier or makes too long a path
  65  a damaged database or value (read and export still print every readable value), a FILE
      that holds no property list or JSON of the form asked for, or a value XML cannot hold
  66  the suite, the KEY or an input FILE does not exist
  69  no container folder: neither $VEXO_APP_GROUP_CONTAINERS nor a home folder
  70  a fault of vexo-defaults' own
  71  too many open files, or out of memory
  73  the disk is full, or the export FILE cannot be made
  74  an I/O error, or standard output that cannot be written (full, closed)
  75  busy: another program held the suite longer than 5 s; try again
  77  permission denied, a read-only suite, or a container, folder or file that is not
      yours alone (owned by another user, or writable by others)
)";

struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void die(int status, const std::string& message) { throw Failure{status, message}; }

// The exit status that says what kind of trouble the store met (sysexits numbers).
int statusFor(NSUserDefaultsError::Kind kind)
{
    using Kind = NSUserDefaultsError::Kind;
    switch (kind) {
    case Kind::BadName:
    case Kind::NameTooLong:
        return ExitStatus::Usage;
    case Kind::Damaged:
    case Kind::NotASuite:
        return ExitStatus::DataError;
    case Kind::Missing:
        return ExitStatus::NoInput;
    case Kind::NoContainer:
        return ExitStatus::Unavailable;
    case Kind::TooManyFiles:
    case Kind::OutOfMemory:
        return ExitStatus::OSError;
    case Kind::DiskFull:
        return ExitStatus::CannotCreate;
    case Kind::IOError:
        return ExitStatus::IOError;
    case Kind::Busy:
        return ExitStatus::TryAgain;
    case Kind::Unsafe:
    case Kind::PermissionDenied:
    case Kind::ReadOnly:
    case Kind::NotEntitled:
        return ExitStatus::PermissionDenied;
    default:
        return ExitStatus::Software;
    }
}

[[noreturn]] void dieForStore(const std::string& message) { die(statusFor(NSUserDefaults::lastError().kind), message); }
[[noreturn]] void usageError(const std::string& message) { die(ExitStatus::Usage, message + " (see vexo-defaults --help)"); }

// The status for an input FILE that could not be read, by the reason the system gave.
int statusForReading(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return ExitStatus::PermissionDenied;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return ExitStatus::OSError;
    case EIO:
        return ExitStatus::IOError;
    default:
        return ExitStatus::NoInput;
    }
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f)
        die(statusForReading(errno), "cannot read " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    const bool failed = std::ferror(f);
    const int err = errno;
    if (f != stdin)
        std::fclose(f);
    if (failed)
        die(statusForReading(err), "cannot read " + path + ": " + std::strerror(err));
    return bytes;
}

NSPropertyList parseFile(const std::string& path, bool json)
{
    auto bytes = readFile(path);
    std::string error;
    auto value = json ? PropertyListJSON::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &error)
                      : NSPropertyListSerialization::propertyListWithData(bytes, &error);
    if (!value)
        die(ExitStatus::DataError, path + ": " + error);
    return *value;
}

bool isHelpOrVersion(const std::string& word) { return word == "--help" || word == "-h" || word == "--version"; }

// What the command line asks: the output form, and the words in order (the command, SUITE, KEY, ...).
struct CommandLine {
    bool json = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> words;
    bool plainValue = false; // write: "--" stood before VALUE, which is then a string, whatever it holds
};

// The operand that the next word of `words` would be.
std::string placeAfter(const std::vector<std::string>& words)
{
    if (words.size() == 2)
        return words[0] == "import" || words[0] == "export" ? "a FILE" : "a KEY";
    return "an argument";
}

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine line;
    OptionParser parser("vexo-defaults");
    // --help and --version count only where no SUITE has been given yet: after it, nothing is
    // done on a guess, as the person may have meant a KEY or FILE of that name.
    auto helpOrVersion = [&](bool& which, const char* word) {
        if (line.words.size() > 1)
            usageError("\"" + std::string(word) + "\" stands where " + placeAfter(line.words) + " goes; to mean " +
                       placeAfter(line.words) + " of that name, put -- before it");
        which = true;
        parser.stop();
    };
    parser.flag({"--json"}, [&] { line.json = true; })
        .flag({"--help"}, [&] { helpOrVersion(line.help, "--help"); })
        .flag({"-h"}, [&] { helpOrVersion(line.help, "-h"); })
        .flag({"--version"}, [&] { helpOrVersion(line.version, "--version"); })
        .unknownOption([&](const std::string& option) {
            if (line.words.size() >= 2)
                usageError("unknown option " + option + "; to mean " + placeAfter(line.words) + " of that name, put -- before it");
            usageError("unknown option " + option);
        })
        .arguments([&](const std::string& word) {
            line.words.push_back(word);
            // In "write SUITE KEY ...", what follows KEY is the value, "--json FILE" included,
            // wherever the --json option of the output stands. The value has a "--" of its own.
            if (line.words.size() == 3 && line.words[0] == "write")
                parser.stop();
        });
    std::vector<std::string> value = parser.parse(args);
    if (!line.help && !line.version) {
        line.plainValue = !value.empty() && value.front() == "--";
        line.words.insert(line.words.end(), value.begin() + line.plainValue, value.end());
    }
    return line;
}

NSPropertyList parseValue(const std::vector<std::string>& words, bool plain)
{
    if (words.empty())
        usageError(plain ? "write needs a VALUE after --" : "write needs a VALUE");
    const std::string& kind = words[0];
    const bool typed = !plain && (kind == "--int" || kind == "--real" || kind == "--bool" || kind == "--data-file" ||
                                  kind == "--plist" || kind == "--json");
    if (!typed) {
        if (!plain && isHelpOrVersion(kind))
            usageError("\"" + kind + "\" stands where VALUE goes; to store it, put -- before it: write SUITE KEY -- " + kind);
        if (!plain && OptionParser::looksLikeOption(kind))
            usageError("unknown option " + kind + "; to store it as a string, put -- before it: write SUITE KEY -- " + kind);
        if (words.size() > 1)
            usageError("too many arguments to write (quote a VALUE that holds spaces)");
        if (!NSString::isValidUTF8(kind))
            die(ExitStatus::Usage, "VALUE is not valid UTF-8");
        return NSPropertyList::string(kind);
    }
    if (words.size() == 1)
        usageError(kind + " needs a value");
    if (words.size() > 2)
        usageError("too many arguments to write");
    const std::string& text = words[1];
    if (kind == "--int") {
        if (auto v = NSPropertyListSerialization::integerWithString(text))
            return *v;
        die(ExitStatus::Usage, "--int needs a whole number from -9223372036854775808 to 18446744073709551615, not \"" + text + "\"");
    }
    if (kind == "--real") {
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || text.find_first_of("xX") != std::string::npos || (errno == ERANGE && std::abs(v) > 1))
            die(ExitStatus::Usage, "--real needs a decimal number, not \"" + text + "\"");
        return NSPropertyList::real(v);
    }
    if (kind == "--bool") {
        if (text == "true" || text == "yes" || text == "1")
            return NSPropertyList::boolean(true);
        if (text == "false" || text == "no" || text == "0")
            return NSPropertyList::boolean(false);
        die(ExitStatus::Usage, "--bool needs true or false, not \"" + text + "\"");
    }
    if (kind == "--data-file")
        return NSPropertyList::data(readFile(text));
    if (kind == "--plist")
        return parseFile(text, false);
    if (kind == "--json")
        return parseFile(text, true);
    usageError("unknown option " + kind);
}

std::shared_ptr<NSUserDefaults> openSuite(const std::string& name, NSUserDefaults::Creation creation)
{
    std::string error;
    auto suite = NSUserDefaults::initWithSuiteNameForOwner(name, creation, &error);
    if (!suite)
        dieForStore("cannot open suite " + name + ": " + error);
    return suite;
}

// Output that goes nowhere: for a walk that only checks that a value can be written.
class DiscardedOutput final : public ByteOutput {
public:
    DiscardedOutput() : ByteOutput(4096) {}
    bool discards() const override { return true; }

private:
    bool drain(std::string_view) override { return true; }
};

// One document in the output form asked for, XML or JSON.
class Document {
public:
    Document(ByteOutput& out, bool json) : out_(out)
    {
        if (json)
            json_.emplace(out, true);
        else
            xml_.emplace(out, XMLPropertyListWriter::Unwritable::Refuse);
    }
    PropertyListSink& sink() { return json_ ? static_cast<PropertyListSink&>(*json_) : *xml_; }
    // Empty unless a value could not be written in this form.
    std::string refusal() const { return xml_ && xml_->refused() ? xml_->refusal() + " (--json holds it)" : std::string(); }
    void finish()
    {
        if (xml_)
            xml_->finish();
        else
            out_.append('\n');
    }

private:
    ByteOutput& out_;
    std::optional<XMLPropertyListWriter> xml_;
    std::optional<PropertyListJSONWriter> json_;
};

// A stored value, walked where it lies rather than decoded whole.
struct StoredValue {
    std::string key;
    std::shared_ptr<const BinaryPropertyListSource> bytes;
};

// Why a walk of a stored value stopped: the store's own words when a read of its bytes failed (a
// page gone bad, an I/O error), else the damage the walk found in the value.
NSUserDefaults::Error walkFailure(const std::string& reason)
{
    if (const auto& store = NSUserDefaults::lastError())
        return store;
    return {NSUserDefaults::Error::Kind::Damaged, "damaged value (" + reason + ")"};
}

// Walks each value once with nothing written and no data read, so that what would stop the
// output part way is found before any of it is written: damage and, in XML, a value XML cannot
// hold. Within the whole suite (`keyed`) a value stands under its key. Gives why the value cannot
// be read (kind None when it can); the first refusal goes to *refusal.
NSUserDefaults::Error damageIn(const StoredValue& value, bool json, bool keyed, std::string& refusal)
{
    DiscardedOutput nowhere;
    Document document(nowhere, json);
    if (keyed) {
        document.sink().beginDictionary(1);
        document.sink().key(value.key);
    }
    std::string error;
    if (!BinaryPropertyList::walk(value.bytes, document.sink(), &error))
        return walkFailure(error);
    if (refusal.empty())
        refusal = document.refusal();
    return {};
}

// The buffer's pieces handed to a file writer as they fill.
class WriterOutput final : public ByteOutput {
public:
    explicit WriterOutput(const NSFileWriter::Sink& sink) : sink_(sink) {}

private:
    bool drain(std::string_view bytes) override { return sink_(bytes); }
    const NSFileWriter::Sink& sink_;
};

// Writes one value, or the whole suite as one dictionary, to standard output ("-") or FILE. Each
// value has been checked, so what can still go wrong part way is the output itself, or bytes
// that cannot be read where they were readable a moment ago; a FILE is then not replaced.
void writeValues(const std::vector<StoredValue>& values, bool wholeSuite, bool json, const std::string& suite, const std::string& path)
{
    std::optional<NSUserDefaults::Error> unread;
    auto produce = [&](const NSFileWriter::Sink& sink, std::string* error) {
        WriterOutput out(sink);
        Document document(out, json);
        PropertyListSink& writer = document.sink();
        if (wholeSuite)
            writer.beginDictionary(values.size());
        for (const auto& value : values) {
            if (wholeSuite)
                writer.key(value.key);
            std::string reason;
            if (!BinaryPropertyList::walk(value.bytes, writer, &reason) && !reason.empty()) {
                unread = walkFailure(reason);
                *error = "cannot read \"" + value.key + "\" in " + suite + ": " + unread->message + "; " +
                         (path == "-" ? "the output stops part way" : path + " was not replaced");
                out.flush();
                return false;
            }
            if (out.failed())
                return false;
        }
        if (wholeSuite)
            writer.endDictionary();
        document.finish();
        return out.flush();
    };
    std::string error;
    if (!NSFileWriter::writeToPath(produce, path, NSFileWriter::NewFile::Private, &error))
        die(unread ? statusFor(unread->kind) : path == "-" ? ExitStatus::IOError : ExitStatus::CannotCreate, error);
}

// The suite's values that can be written, each damaged one named on standard error (*damaged then).
std::vector<StoredValue> readableValues(NSUserDefaults& suite, bool json, bool& damaged)
{
    std::string error;
    const auto keys = suite.allKeys(&error);
    if (!error.empty())
        dieForStore("cannot read suite " + suite.suiteName() + ": " + error);
    std::vector<StoredValue> values;
    std::vector<std::pair<std::string, std::string>> unreadable;
    std::string refusal;
    for (const auto& key : keys) {
        // One value at a time: a damaged value or page costs only its own key.
        std::string reason;
        auto bytes = suite.encodedValueForKey(key, &reason);
        if (!bytes && NSUserDefaults::lastError().kind != NSUserDefaults::Error::Kind::Damaged) {
            if (!reason.empty()) // busy, out of memory, ...: that is no picture of the suite at all
                dieForStore("cannot read suite " + suite.suiteName() + ": " + reason);
            continue; // gone since the keys were listed
        }
        StoredValue value{key, std::move(bytes)};
        if (value.bytes) {
            const auto unread = damageIn(value, json, true, refusal);
            if (unread && unread.kind != NSUserDefaults::Error::Kind::Damaged)
                die(statusFor(unread.kind), "cannot read suite " + suite.suiteName() + ": " + unread.message);
            reason = unread.message;
        }
        if (reason.empty())
            values.push_back(std::move(value));
        else
            unreadable.emplace_back(key, reason);
    }
    for (const auto& [key, reason] : unreadable)
        std::fprintf(stderr, "vexo-defaults: skipped \"%s\" in %s: %s\n", key.c_str(), suite.suiteName().c_str(), reason.c_str());
    if (!refusal.empty())
        die(ExitStatus::DataError, refusal);
    damaged = !unreadable.empty();
    return values;
}

int run(int argc, char** argv)
{
    const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (line.version) {
        std::printf("vexo-defaults %s\n", VEXO_VERSION);
        return 0;
    }
    const bool json = line.json;
    const std::vector<std::string>& words = line.words;
    if (words.empty())
        usageError("no command");
    const std::string& command = words[0];
    auto expect = [&](std::size_t least, std::size_t most) {
        if (words.size() < least + 1)
            usageError(command + " needs " + (least == 1 ? "SUITE" : "SUITE and " + std::string(command == "import" ? "FILE" : "KEY")));
        if (words.size() > most + 1)
            usageError("too many arguments to " + command);
    };

    if (command == "read") {
        expect(1, 2);
        auto suite = openSuite(words[1], NSUserDefaults::Creation::Never);
        if (words.size() == 3) {
            std::string reason;
            StoredValue value{words[2], suite->encodedValueForKey(words[2], &reason)};
            if (!value.bytes && reason.empty())
                die(ExitStatus::NoInput, "no key \"" + words[2] + "\" in " + words[1]);
            if (!value.bytes)
                dieForStore("cannot read \"" + words[2] + "\" in " + words[1] + ": " + reason);
            std::string refusal;
            if (const auto unread = damageIn(value, json, false, refusal))
                die(statusFor(unread.kind), "cannot read \"" + words[2] + "\" in " + words[1] + ": " + unread.message);
            if (!refusal.empty())
                die(ExitStatus::DataError, refusal);
            writeValues({value}, false, json, words[1], "-");
            return 0;
        }
        bool damaged = false;
        writeValues(readableValues(*suite, json, damaged), true, json, words[1], "-");
        return damaged ? ExitStatus::DataError : 0;
    }
    if (command == "write") {
        if (words.size() < 4)
            usageError(words.size() < 3 ? "write needs SUITE, KEY and VALUE" : "write needs a VALUE");
        if (!NSString::isValidUTF8(words[2]))
            die(ExitStatus::Usage, "KEY is not valid UTF-8");
        NSPropertyList value = parseValue(std::vector<std::string>(words.begin() + 3, words.end()), line.plainValue);
        auto suite = openSuite(words[1], NSUserDefaults::Creation::IfMissing);
        std::string error;
        if (!suite->setObjectForKey(value, words[2], &error))
            dieForStore("cannot write \"" + words[2] + "\" in " + words[1] + ": " + error);
        return 0;
    }
    if (command == "delete") {
        expect(2, 2);
        auto suite = openSuite(words[1], NSUserDefaults::Creation::Never);
        std::string error;
        auto keys = suite->allKeys(&error);
        if (!error.empty())
            dieForStore("cannot read suite " + words[1] + ": " + error);
        if (std::find(keys.begin(), keys.end(), words[2]) == keys.end())
            die(ExitStatus::NoInput, "no key \"" + words[2] + "\" in " + words[1]);
        if (!suite->removeObjectForKey(words[2], &error))
            dieForStore("cannot delete \"" + words[2] + "\" in " + words[1] + ": " + error);
        return 0;
    }
    if (command == "import") {
        expect(2, 2);
        NSPropertyList contents = parseFile(words[2], json);
        if (!contents.isDictionary())
            die(ExitStatus::DataError, words[2] + ": not a dictionary");
        auto suite = openSuite(words[1], NSUserDefaults::Creation::IfMissing);
        std::string error;
        if (!suite->replaceContentsWithDictionary(*contents.dictionaryValue(), &error))
            dieForStore("cannot import into " + words[1] + ": " + error);
        return 0;
    }
    if (command == "watch") {
        expect(1, 2);
        auto suite = openSuite(words[1], NSUserDefaults::Creation::Never);
        return SuiteWatch::run(suite, words.size() == 3 ? std::optional(words[2]) : std::nullopt);
    }
    if (command == "export") {
        expect(1, 2);
        auto suite = openSuite(words[1], NSUserDefaults::Creation::Never);
        bool damaged = false;
        const auto values = readableValues(*suite, json, damaged);
        const bool toFile = words.size() == 3 && words[2] != "-";
        // A file may hold an earlier, whole export: a failed one must not replace it. What can be
        // read can still be saved from standard output.
        if (toFile && damaged)
            die(ExitStatus::DataError, words[2] + " left as it was, since the export is not whole (export to standard output to save the rest)");
        writeValues(values, true, json, words[1], toFile ? words[2] : "-");
        return damaged ? ExitStatus::DataError : 0;
    }
    usageError("unknown command \"" + command + "\"");
}

} // namespace

int main(int argc, char** argv)
{
    NSStandardStreams::holdClosedDescriptors();
    int status = ExitStatus::Software;
    try {
        status = run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "vexo-defaults: %s\n", failure.message.c_str());
        status = failure.status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vexo-defaults: %s (see vexo-defaults --help)\n", e.what());
        status = ExitStatus::Usage;
    } catch (const std::bad_alloc&) {
        std::fputs("vexo-defaults: out of memory\n", stderr);
        status = ExitStatus::OSError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexo-defaults: %s\n", e.what());
    }
    return NSStandardStreams::finish("vexo-defaults", status);
}
