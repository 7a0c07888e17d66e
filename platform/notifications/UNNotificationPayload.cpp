/*
 * Turns a payload's JSON text into a content, an optional request identifier and the
 * mutable-content flag, or into one line of error. The reader first sorts the text into known
 * fields and user info without judging them; the checks here then run over that document. A wrong
 * kind throws a Refusal, which is caught at the end of the same method and becomes the error, so
 * no partly filled payload gets out. Texts are moved out of the document, so each field is taken
 * once.
 */
#include "notifications/UNNotificationPayload.h"

#include "notifications/UNNotificationContent.h"
#include "notifications/UNNotificationPayloadReader.h"

#include <limits>

namespace {

using Field = UNNotificationPayloadReader::Field;
using Kind = Field::Kind;

struct Refusal {
    std::string message;
};

// An absent field, which includes one given as null, gives an empty string; another kind than a
// string refuses the whole payload. The text is moved out of `field`.
std::string stringField(Field& field, const char* name)
{
    if (field.kind == Kind::Absent)
        return {};
    if (field.kind != Kind::String)
        throw Refusal{"\"" + std::string(name) + "\" is not a string"};
    return std::move(field.text);
}

bool isNumber(const Field& field)
{
    return field.kind == Kind::Integer || field.kind == Kind::Unsigned || field.kind == Kind::Real;
}

} // namespace

std::optional<UNNotificationPayload> UNNotificationPayload::payloadWithJSON(std::string_view text, std::string* error)
{
    // Writes the error only when the caller asked for one. On success *error is left untouched.
    auto fail = [&](std::string message) -> std::optional<UNNotificationPayload> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    // Checked before parsing, so an oversized text costs no work: 4096 bytes pass, 4097 do not.
    if (text.size() > maximumSize)
        return fail("payload of " + std::to_string(text.size()) + " bytes is over the " + std::to_string(maximumSize) + "-byte limit");

    UNNotificationPayloadReader::Document document = UNNotificationPayloadReader::read(text);
    // Must come before the isObject test: `{} x` has already set isObject when the parser meets
    // the stray text.
    if (document.syntaxError)
        return fail(std::move(*document.syntaxError));
    if (!document.isObject)
        return fail("payload is not a JSON object");

    // The members are judged in this order, whatever order they came in: the first fault is the one told.
    try {
        UNNotificationPayload payload;
        UNNotificationContent::Fields fields;

        // Without "aps" the payload is still accepted; its content then carries only user info.
        if (document.aps.kind != Kind::Absent) {
            if (document.aps.kind != Kind::Dictionary)
                throw Refusal{"\"aps\" is not a dictionary"};
            if (Field& alert = document.alert; alert.kind == Kind::String) {
                // A plain string is the body alone; title and subtitle stay empty.
                fields.body = std::move(alert.text);
            } else if (alert.kind == Kind::Dictionary) {
                fields.title = stringField(document.title, "aps.alert.title");
                fields.subtitle = stringField(document.subtitle, "aps.alert.subtitle");
                fields.body = stringField(document.body, "aps.alert.body");
            } else if (alert.kind != Kind::Absent) {
                throw Refusal{"\"aps.alert\" is neither a string nor a dictionary"};
            }
            if (const Field& badge = document.badge; badge.kind != Kind::Absent) {
                // The parser reports 5 as Unsigned and -5 as Integer, so both kinds are looked at.
                // 9223372036854775808 does not fit the signed badge and is refused, as is 5.0,
                // which arrives as Real.
                const bool whole = badge.kind == Kind::Integer
                                   || (badge.kind == Kind::Unsigned
                                       && badge.unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
                // For a kind that is no integer this reads the default 0, which is harmless
                // because `whole` is already false.
                const std::int64_t value = badge.kind == Kind::Integer ? badge.integer : static_cast<std::int64_t>(badge.unsignedInteger);
                if (!whole || value < 0)
                    throw Refusal{"\"aps.badge\" is not a whole number of 0 or more"};
                fields.badge = value;
            }
            if (Field& sound = document.sound; sound.kind != Kind::Absent) {
                if (sound.kind == Kind::String)
                    fields.sound = std::move(sound.text);
                else if (sound.kind == Kind::Dictionary)
                    fields.sound = stringField(document.soundName, "aps.sound.name");
                else
                    throw Refusal{"\"aps.sound\" is neither a string nor a dictionary"};
                // Both accepted branches have set the optional, so it can be dereferenced. An
                // empty string, or a dictionary without "name", ends up as no sound.
                if (fields.sound->empty())
                    fields.sound.reset();
            }
            fields.categoryIdentifier = stringField(document.category, "aps.category");
            fields.threadIdentifier = stringField(document.threadIdentifier, "aps.thread-id");
            if (const Field& flag = document.mutableContent; flag.kind != Kind::Absent) {
                if (!isNumber(flag))
                    throw Refusal{"\"aps.mutable-content\" is not a number"};
                // The three number kinds are compared as doubles, so 1 and 1.0 both turn the flag
                // on, while 0 or 2 leave it off without a refusal.
                const double value = flag.kind == Kind::Integer    ? static_cast<double>(flag.integer)
                                     : flag.kind == Kind::Unsigned ? static_cast<double>(flag.unsignedInteger)
                                                                   : flag.real;
                payload.mutableContent_ = value == 1.0;
            }
        }

        if (document.userInfoTooDeep)
            throw Refusal{"nested deeper than " + std::to_string(UNNotificationPayloadReader::maximumDepth) + " levels"};
        // The identifier is copied, so "request-id" also stays in the user info. An empty or
        // non-string one is no fault; the payload just has no identifier. The lookup has to
        // precede the move of the dictionary below.
        if (auto id = document.userInfo.find("request-id"); id != document.userInfo.end())
            if (const std::string* identifier = id->second.stringValue(); identifier && !identifier->empty())
                payload.requestIdentifier_ = *identifier;
        fields.userInfo = NSPropertyList::dictionary(std::move(document.userInfo));

        payload.content_ = UNNotificationContent::contentWithFields(std::move(fields));
        return payload;
    } catch (const Refusal& refusal) {
        return fail("payload refused: " + refusal.message);
    }
}
