/*
 * Holds a property-list value in a variant with one alternative for each type. The factories
 * choose the alternative, and the accessors give the content back only when theirs is the active
 * one. Arrays, dictionaries and data sit behind shared pointers to const, so copies of a value
 * share them, and equality looks through the pointers at the contents.
 */
#include "foundation/NSPropertyList.h"

#include <algorithm>
#include <limits>

NSPropertyList::NSPropertyList() : storage_(std::string()) {}

NSPropertyList NSPropertyList::string(std::string value) { return NSPropertyList(Storage(std::move(value))); }
NSPropertyList NSPropertyList::integer(std::int64_t value)
{
    // -1 is stored as 64 one bits with the flag clear. The same bits from unsignedInteger(2^64-1)
    // have it set, so the two values stay distinct.
    return NSPropertyList(Storage(Integer{static_cast<std::uint64_t>(value), false}));
}

NSPropertyList NSPropertyList::unsignedInteger(std::uint64_t value)
{
    // Up to 2^63-1 the flag stays clear, so 5 made here equals 5 made by integer().
    return NSPropertyList(Storage(Integer{value, value > std::uint64_t(std::numeric_limits<std::int64_t>::max())}));
}

NSPropertyList NSPropertyList::real(double value) { return NSPropertyList(Storage(value)); }
NSPropertyList NSPropertyList::boolean(bool value) { return NSPropertyList(Storage(value)); }
NSPropertyList NSPropertyList::date(NSDate value) { return dateWithTimeIntervalSinceReferenceDate(value.timeIntervalSinceReferenceDate()); }
NSPropertyList NSPropertyList::dateWithTimeIntervalSinceReferenceDate(double seconds) { return NSPropertyList(Storage(Date{seconds})); }

NSPropertyList NSPropertyList::data(Data value)
{
    auto owner = std::make_shared<const Data>(std::move(value));
    // The view is taken once the bytes are in their final place and before `owner` is moved from.
    // Moving the shared pointer on leaves the bytes where they are.
    const Bytes view(*owner);
    return NSPropertyList(Storage(SharedBytes{std::move(owner), view}));
}

NSPropertyList NSPropertyList::data(std::shared_ptr<const void> owner, Bytes bytes)
{
    // The bytes are not copied: the view stays valid only because the owner is stored beside it.
    return NSPropertyList(Storage(SharedBytes{std::move(owner), bytes}));
}

NSPropertyList NSPropertyList::array(Array value)
{
    return NSPropertyList(Storage(std::make_shared<const Array>(std::move(value))));
}

NSPropertyList NSPropertyList::dictionary(Dictionary value)
{
    return NSPropertyList(Storage(std::make_shared<const Dictionary>(std::move(value))));
}

NSPropertyList::Type NSPropertyList::type() const
{
    // Works only while the Type enumerators stand in the same order as the alternatives of
    // Storage; a new type must go at the same position in both.
    return static_cast<Type>(storage_.index());
}

const std::string* NSPropertyList::stringValue() const { return std::get_if<std::string>(&storage_); }

std::optional<std::int64_t> NSPropertyList::integerValue() const
{
    // 2^63 and above has the flag set and gives nothing here, rather than turning up as a negative
    // number.
    if (auto* v = std::get_if<Integer>(&storage_); v && !v->beyondSigned)
        return static_cast<std::int64_t>(v->bits);
    return std::nullopt;
}

std::optional<std::uint64_t> NSPropertyList::unsignedIntegerValue() const
{
    // With the flag clear the bits are a signed value, so a negative one is refused. With it set
    // they are 2^63 or more and are returned as they are.
    if (auto* v = std::get_if<Integer>(&storage_); v && (v->beyondSigned || static_cast<std::int64_t>(v->bits) >= 0))
        return v->bits;
    return std::nullopt;
}

std::optional<double> NSPropertyList::realValue() const
{
    if (auto* v = std::get_if<double>(&storage_))
        return *v;
    return std::nullopt;
}

std::optional<bool> NSPropertyList::boolValue() const
{
    if (auto* v = std::get_if<bool>(&storage_))
        return *v;
    return std::nullopt;
}

const NSPropertyList::Bytes* NSPropertyList::dataValue() const
{
    auto* v = std::get_if<SharedBytes>(&storage_);
    // Points into this value itself, so it must not be used after the value is destroyed or
    // assigned to.
    return v ? &v->view : nullptr;
}

std::optional<NSDate> NSPropertyList::dateValue() const
{
    if (auto* v = std::get_if<Date>(&storage_))
        return NSDate::dateWithTimeIntervalSinceReferenceDate(v->sinceReferenceDate);
    return std::nullopt;
}

std::optional<double> NSPropertyList::dateTimeIntervalSinceReferenceDate() const
{
    if (auto* v = std::get_if<Date>(&storage_))
        return v->sinceReferenceDate;
    return std::nullopt;
}

const NSPropertyList::Array* NSPropertyList::arrayValue() const
{
    auto* v = std::get_if<std::shared_ptr<const Array>>(&storage_);
    // Points into the shared storage, which lives as long as some copy of the value holds it.
    return v ? v->get() : nullptr;
}

const NSPropertyList::Dictionary* NSPropertyList::dictionaryValue() const
{
    auto* v = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
    return v ? v->get() : nullptr;
}

const NSPropertyList* NSPropertyList::objectForKey(std::string_view key) const
{
    const Dictionary* dict = dictionaryValue();
    if (!dict)
        return nullptr;
    // The map's transparent comparison finds a string_view without building a std::string for it.
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

bool NSPropertyList::SharedBytes::operator==(const SharedBytes& other) const
{
    // The owner plays no part: equal bytes held by different owners are equal. A view of the same
    // memory is settled without reading it.
    return view.size() == other.view.size() && (view.data() == other.view.data() || std::equal(view.begin(), view.end(), other.view.begin()));
}

bool operator==(const NSPropertyList& a, const NSPropertyList& b)
{
    // Past this check both sides have the same type, so the container pointers below are either
    // both set or both null.
    if (a.storage_.index() != b.storage_.index())
        return false;
    switch (a.type()) {
    case NSPropertyList::Type::Array: {
        auto* x = a.arrayValue();
        auto* y = b.arrayValue();
        // The variant's own comparison would only compare the shared pointers, so containers are
        // compared here by content, which comes back to this operator for each nested value.
        // Shared storage is equal at once.
        return x == y || *x == *y;
    }
    case NSPropertyList::Type::Dictionary: {
        auto* x = a.dictionaryValue();
        auto* y = b.dictionaryValue();
        return x == y || *x == *y;
    }
    default:
        return a.storage_ == b.storage_;
    }
}
