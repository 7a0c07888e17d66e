/*
 * Receives the JSON parser's events and files each value directly into the document, without
 * building a JSON tree. A stack of frames mirrors the open containers, and the role of the
 * innermost one decides where a value goes. key() notes the member to come, then a scalar or
 * container event uses that note; a closing user-info container is handed to the frame below it as
 * a finished value. Members of user info that nest too deep are left out and remembered by key, so
 * that a later duplicate can still replace them. A syntax error stops the parse and leaves its
 * message in the document.
 */
#include "notifications/UNNotificationPayloadReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Document = UNNotificationPayloadReader::Document;
using Field = UNNotificationPayloadReader::Field;
using Kind = Field::Kind;

// The parser's events, each put where its value belongs as it arrives.
class Events {
public:
    explicit Events(Document& document) : document_(document) { frames_.reserve(8); }

    // For a known member the default Field means absent, and for user info nullopt drops the
    // member, so null also cancels an earlier duplicate.
    bool null() { return scalar([] { return Field{}; }, [] { return std::optional<NSPropertyList>(); }); }
    bool boolean(bool value)
    {
        return scalar([] { return of(Kind::Other); }, [value] { return std::optional(NSPropertyList::boolean(value)); });
    }
    bool number_integer(std::int64_t value)
    {
        return scalar([value] { Field f = of(Kind::Integer); f.integer = value; return f; },
                      [value] { return std::optional(NSPropertyList::integer(value)); });
    }
    bool number_unsigned(std::uint64_t value)
    {
        return scalar([value] { Field f = of(Kind::Unsigned); f.unsignedInteger = value; return f; }, [value] {
            // User info keeps integers that a signed one holds; larger ones become reals.
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::optional(NSPropertyList::integer(static_cast<std::int64_t>(value)));
            // The conversion may round: 18446744073709551615 is kept as 18446744073709551616.0.
            return std::optional(NSPropertyList::real(static_cast<double>(value)));
        });
    }
    bool number_float(double value, const std::string&)
    {
        return scalar([value] { Field f = of(Kind::Real); f.real = value; return f; },
                      [value] { return std::optional(NSPropertyList::real(value)); });
    }
    // Both callables would move from the same `value`; scalar() calls at most one of them.
    bool string(std::string& value)
    {
        return scalar([&] { Field f = of(Kind::String); f.text = std::move(value); return f; },
                      [&] { return std::optional(NSPropertyList::string(std::move(value))); });
    }
    template <class Binary>
    bool binary(Binary&)
    {
        return true; // JSON text has none
    }

    bool start_object(std::size_t) { return startContainer(Role::Dictionary); }
    bool start_array(std::size_t) { return startContainer(Role::Array); }
    bool end_object() { return endContainer(); }
    bool end_array() { return endContainer(); }

    bool key(std::string& name)
    {
        Frame& frame = frames_.back();
        // Cleared first so that an unknown member inside "aps" or its dictionaries finds no target
        // and its value is dropped. At the top level, a null field_ sends the value to the user
        // info instead.
        field_ = nullptr;
        switch (frame.role) {
        case Role::Root:
            if (name == "aps") {
                field_ = &document_.aps;
                // A second "aps" replaces the first one whole: `{"aps":{"badge":3},"aps":{}}` ends
                // without a badge. The nested fields live outside document_.aps, so overwriting
                // that one field would not clear them.
                forget({&document_.alert, &document_.badge, &document_.sound, &document_.category, &document_.threadIdentifier,
                        &document_.mutableContent, &document_.title, &document_.subtitle, &document_.body, &document_.soundName});
            } else {
                frame.key = std::move(name);
            }
            break;
        case Role::Aps:
            if (name == "alert") {
                field_ = &document_.alert;
                forget({&document_.title, &document_.subtitle, &document_.body});
            } else if (name == "sound") {
                field_ = &document_.sound;
                forget({&document_.soundName});
            } else if (name == "badge") {
                field_ = &document_.badge;
            } else if (name == "category") {
                field_ = &document_.category;
            } else if (name == "thread-id") {
                field_ = &document_.threadIdentifier;
            } else if (name == "mutable-content") {
                field_ = &document_.mutableContent;
            }
            break;
        case Role::Alert:
            if (name == "title")
                field_ = &document_.title;
            else if (name == "subtitle")
                field_ = &document_.subtitle;
            else if (name == "body")
                field_ = &document_.body;
            break;
        case Role::Sound:
            if (name == "name")
                field_ = &document_.soundName;
            break;
        case Role::Dictionary:
            frame.key = std::move(name);
            break;
        case Role::Array:
        case Role::Skipped:
            break;
        }
        return true;
    }

    // Returning false ends the parse. What was read up to then stays in the document, so
    // syntaxError has to be looked at before the other fields.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& exception)
    {
        if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>)
            document_.syntaxError = "payload is not valid JSON (at byte " + std::to_string(exception.byte) + ")";
        else // numbers beyond a double's range and the like
            document_.syntaxError = "payload is not valid JSON (a number out of range)";
        return false;
    }

private:
    // What an open container is read as: the top-level object, "aps" and its two dictionaries,
    // a container of the user info, or one whose contents do not matter.
    enum class Role : std::uint8_t { Root, Aps, Alert, Sound, Dictionary, Array, Skipped };
    // One open container. `key` stays here while a nested container is read, because the nested
    // value is stored under it only when that container closes. The root frame leaves `entries`
    // unused, as its members go straight into the document.
    struct Frame {
        Frame(Role r, int l) : role(r), level(l) {}
        Role role;
        int level; // in the user info, the container's own: the top level's members are at 1
        std::string key; // the member being read
        NSPropertyList::Array items;
        NSPropertyList::Dictionary entries;
        bool tooDeep = false; // arrays: an element nests too deep
        std::vector<std::string> tooDeepKeys; // dictionaries: the members whose last value nests too deep
    };
    // Where the next value goes.
    enum class Slot : std::uint8_t { Top, Known, Member, TooDeep, Nowhere };

    // Tells where a value starting now belongs, from the innermost frame and from field_ as the
    // last key() left it.
    Slot slot() const
    {
        if (frames_.empty())
            return Slot::Top;
        const Frame& frame = frames_.back();
        switch (frame.role) {
        case Role::Root:
            return field_ ? Slot::Known : Slot::Member;
        case Role::Aps:
        case Role::Alert:
        case Role::Sound:
            return field_ ? Slot::Known : Slot::Nowhere;
        case Role::Dictionary:
        case Role::Array:
            // A container at level 32 may exist but has to stay empty, since a value inside it
            // would be at level 33. At level 31, scalars and empty containers still fit.
            return frame.level >= UNNotificationPayloadReader::maximumDepth ? Slot::TooDeep : Slot::Member;
        case Role::Skipped:
            break;
        }
        return Slot::Nowhere;
    }

    NSPropertyList::Dictionary& entriesOf(Frame& frame) { return frame.role == Role::Root ? document_.userInfo : frame.entries; }

    // A value of the user info into the open container; nullopt for null, which has no
    // property-list form and leaves the member out.
    void addMember(std::optional<NSPropertyList> value)
    {
        Frame& frame = frames_.back();
        if (frame.role == Role::Array) {
            // A null element leaves no gap: `[1,null,2]` becomes two elements, 1 and 2.
            if (value)
                frame.items.push_back(std::move(*value));
            return;
        }
        // The last duplicate wins here too: a value that fits, or a null, lifts the mark an
        // earlier, too deep value left on this key.
        std::erase(frame.tooDeepKeys, frame.key);
        auto& entries = entriesOf(frame);
        if (value)
            entries.insert_or_assign(frame.key, std::move(*value));
        else if (auto it = entries.find(frame.key); it != entries.end())
            entries.erase(it);
    }

    // Marks the open container's current member as too deep. An array stays marked, since its
    // elements cannot be replaced later; a dictionary remembers the key once and drops any earlier
    // value stored under it.
    void addTooDeep()
    {
        Frame& frame = frames_.back();
        if (frame.role == Role::Array) {
            frame.tooDeep = true;
            return;
        }
        entriesOf(frame).erase(frame.key);
        if (std::find(frame.tooDeepKeys.begin(), frame.tooDeepKeys.end(), frame.key) == frame.tooDeepKeys.end())
            frame.tooDeepKeys.push_back(frame.key);
    }

    // Runs only the callable its destination needs, so no property-list value is built for a known
    // field or for skipped content.
    template <class MakeField, class MakeValue>
    bool scalar(MakeField makeField, MakeValue makeValue)
    {
        switch (slot()) {
        case Slot::Known:
            *std::exchange(field_, nullptr) = makeField();
            break;
        case Slot::Member:
            addMember(makeValue());
            break;
        case Slot::TooDeep:
            addTooDeep();
            break;
        case Slot::Top:
        case Slot::Nowhere:
            break;
        }
        return true;
    }

    bool startContainer(Role kind)
    {
        const bool dictionary = kind == Role::Dictionary;
        switch (slot()) {
        case Slot::Top:
            // A top-level array or scalar leaves isObject false; the array's contents are skipped,
            // but still parsed for syntax.
            document_.isObject = dictionary;
            push(dictionary ? Role::Root : Role::Skipped, 0);
            break;
        case Slot::Known: {
            Field* field = std::exchange(field_, nullptr);
            // Only the kind is recorded. A title given as a dictionary therefore shows as
            // Dictionary, and its contents are skipped.
            field->kind = dictionary ? Kind::Dictionary : Kind::Other;
            Role role = Role::Skipped;
            if (dictionary && field == &document_.aps)
                role = Role::Aps;
            else if (dictionary && field == &document_.alert)
                role = Role::Alert;
            else if (dictionary && field == &document_.sound)
                role = Role::Sound;
            push(role, 0);
            break;
        }
        case Slot::Member:
            // In `{"a":{"b":[]}}` the root is at 0, the dictionary of "a" at 1 and the array of
            // "b" at 2.
            push(kind, frames_.back().level + 1);
            break;
        case Slot::TooDeep:
            // The parent is marked at the start, because closing a Skipped frame reports nothing
            // to it.
            addTooDeep();
            push(Role::Skipped, 0);
            break;
        case Slot::Nowhere:
            // Ignored containers get a frame as well, so that each end event pops the frame of its
            // own start.
            push(Role::Skipped, 0);
            break;
        }
        return true;
    }

    bool endContainer()
    {
        // Taken off the stack before anything is added, so that addMember() and addTooDeep() act
        // on the parent, whose `key` still names this container. Closing the inner dictionary of
        // `{"a":{"b":1}}` thus stores it under "a" in the user info.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        field_ = nullptr;
        switch (frame.role) {
        case Role::Root:
            // Judged only when the root closes, as a later duplicate may still lift a mark.
            document_.userInfoTooDeep = !frame.tooDeepKeys.empty();
            break;
        case Role::Dictionary:
            // One member too deep makes the whole container too deep. The mark climbs level by
            // level this way, until the top-level member that holds it is left out.
            if (frame.tooDeepKeys.empty())
                addMember(NSPropertyList::dictionary(std::move(frame.entries)));
            else
                addTooDeep();
            break;
        case Role::Array:
            if (!frame.tooDeep)
                addMember(NSPropertyList::array(std::move(frame.items)));
            else
                addTooDeep();
            break;
        case Role::Aps:
        case Role::Alert:
        case Role::Sound:
        case Role::Skipped:
            break;
        }
        return true;
    }

    static Field of(Kind kind)
    {
        Field field;
        field.kind = kind;
        return field;
    }

    // A member seen again starts afresh: what its earlier value held is gone.
    static void forget(std::initializer_list<Field*> fields)
    {
        for (Field* field : fields)
            *field = Field{};
    }

    // May move the frames to new storage, so a Frame reference must not be used after a call.
    void push(Role role, int level) { frames_.emplace_back(role, level); }

    Document& document_;
    std::vector<Frame> frames_;
    Field* field_ = nullptr; // the known member whose value comes next
};

} // namespace

UNNotificationPayloadReader::Document UNNotificationPayloadReader::read(std::string_view text)
{
    Document document;
    Events events(document);
    // The returned flag is not needed, since parse_error() has recorded a failure. Text after the
    // top-level value counts as a syntax error.
    nlohmann::json::sax_parse(text.begin(), text.end(), &events);
    return document;
}
