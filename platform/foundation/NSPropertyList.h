#pragma once

#include "foundation/NSDate.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A property-list value: string, integer, real, boolean, data, date, array or dictionary with
// string keys. Immutable; arrays, dictionaries and data share their storage, so copying even a
// large list is cheap. Integers and reals are distinct: 6 and 6.0 are different values.
//
// Data may also be a view of bytes that something else owns (a whole list read into one buffer,
// say): the value keeps that owner alive for as long as it lives.
//
// Values keep what a binary property list holds, bit for bit: integers from -2^63 to 2^64-1, dates
// as the format's double of seconds since 2001-01-01, and strings whose UTF-16 has unpaired
// surrogates (held in generalized UTF-8: each such surrogate as the three bytes UTF-8 would give it).
class NSPropertyList {
public:
    enum class Type { String, Integer, Real, Boolean, Data, Date, Array, Dictionary };
    using Array = std::vector<NSPropertyList>;
    using Dictionary = std::map<std::string, NSPropertyList, std::less<>>;
    using Data = std::vector<std::uint8_t>;
    // What a data value reads as.
    using Bytes = std::span<const std::uint8_t>;

    // An empty string.
    NSPropertyList();

    static NSPropertyList string(std::string value);
    static NSPropertyList integer(std::int64_t value);
    static NSPropertyList unsignedInteger(std::uint64_t value);
    static NSPropertyList real(double value);
    static NSPropertyList boolean(bool value);
    static NSPropertyList data(Data value);
    // `bytes` lie within what `owner` keeps alive, and never change.
    static NSPropertyList data(std::shared_ptr<const void> owner, Bytes bytes);
    // From an instant since 1970: one rounding to the stored seconds since 2001.
    static NSPropertyList date(NSDate value);
    static NSPropertyList dateWithTimeIntervalSinceReferenceDate(double seconds);
    static NSPropertyList array(Array value);
    static NSPropertyList dictionary(Dictionary value);

    Type type() const;
    bool isString() const { return type() == Type::String; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Each accessor gives the value only when it has that type (nullptr / nullopt otherwise).
    const std::string* stringValue() const;
    // An integer from 2^63 up has no signed value; unsignedIntegerValue() gives every integer >= 0.
    std::optional<std::int64_t> integerValue() const;
    std::optional<std::uint64_t> unsignedIntegerValue() const;
    std::optional<double> realValue() const;
    std::optional<bool> boolValue() const;
    const Bytes* dataValue() const;
    // The date as an instant since 1970 (converted), or exactly as stored.
    std::optional<NSDate> dateValue() const;
    std::optional<double> dateTimeIntervalSinceReferenceDate() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;

    // Dictionary lookup; nullptr when this is not a dictionary or the key is absent.
    const NSPropertyList* objectForKey(std::string_view key) const;

    // Deep equality; an integer never equals a real.
    friend bool operator==(const NSPropertyList& a, const NSPropertyList& b);

private:
    // `bits` is the two's complement of a signed value, or an unsigned one from 2^63 up.
    struct Integer {
        std::uint64_t bits;
        bool beyondSigned;
        bool operator==(const Integer&) const = default;
    };
    struct Date {
        double sinceReferenceDate;
        bool operator==(const Date&) const = default;
    };
    struct SharedBytes {
        std::shared_ptr<const void> owner;
        Bytes view;
        bool operator==(const SharedBytes& other) const;
    };
    using Storage = std::variant<std::string, Integer, double, bool, SharedBytes, Date,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>>;
    explicit NSPropertyList(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};
