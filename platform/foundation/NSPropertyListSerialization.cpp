#include "foundation/NSPropertyListSerialization.h"

#include <nlohmann/json.hpp>

#include "foundation/NSString.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Property lists come from other processes and files; a hostile one must not exhaust the stack.
constexpr int kMaximumDepth = 512;

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kReferenceDate1970 = 978'307'200;
// ISO text is written for dates nearer to 2001 than this (some 300 million years), whose years
// the reader takes.
constexpr double kISODateLimit = 1e16;

// 1 - 0.F in decimal, for the digits F of a fraction whose last digit is not 0.
std::string complementOfFraction(std::string_view digits)
{
    std::string out(digits);
    for (char& c : out)
        c = static_cast<char>('9' - (c - '0'));
    out.back() = static_cast<char>(out.back() + 1);
    return out;
}

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// ---- binary property lists -------------------------------------------------------------------
//
// The store's own format, so it is read and written here directly: in one pass, each data value
// copied once, dates as the format's full-range doubles, and every length and reference checked
// against the input before it is used.

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

class BinaryReader {
public:
    BinaryReader(std::span<const std::uint8_t> data, std::string* error) : data_(data), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        if (data_.size() < kBinaryMagic.size() + kTrailerSize)
            return bad("binary property list too short");
        const std::uint8_t* trailer = data_.data() + data_.size() - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t count = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        const std::uint64_t objectsEnd = data_.size() - kTrailerSize;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top >= count ||
            tableOffset_ < kBinaryMagic.size() || tableOffset_ > objectsEnd || count > (objectsEnd - tableOffset_) / offsetSize_)
            return bad("binary property list has a damaged trailer");
        count_ = count;
        state_.assign(static_cast<std::size_t>(count), State::Unread);
        cache_.resize(static_cast<std::size_t>(count));
        expanded_.assign(static_cast<std::size_t>(count), 0);
        expansionLimit_ = 8 * std::uint64_t(data_.size()) + 1024;
        return object(top, 0);
    }

private:
    enum class State : std::uint8_t { Unread, Reading, Done };

    std::optional<NSPropertyList> bad(const char* message)
    {
        fail(error_, message);
        return std::nullopt;
    }

    static std::uint64_t bigEndian(const std::uint8_t* p, std::size_t n)
    {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    // Bytes [at, at + n) within the object area, else nullptr.
    const std::uint8_t* span(std::uint64_t at, std::uint64_t n) const
    {
        if (at > tableOffset_ || n > tableOffset_ - at)
            return nullptr;
        return data_.data() + at;
    }

    // The length in a marker's low nibble, or the integer object after it when the nibble is 0xF.
    bool length(std::uint64_t& at, std::uint8_t nibble, std::uint64_t& out) const
    {
        if (nibble != 0xF) {
            out = nibble;
            return true;
        }
        const std::uint8_t* m = span(at, 1);
        if (!m || (*m & 0xF0) != 0x10 || (*m & 0x0F) > 3)
            return false;
        const std::size_t n = std::size_t(1) << (*m & 0x0F);
        const std::uint8_t* p = span(at + 1, n);
        if (!p)
            return false;
        out = bigEndian(p, n);
        at += 1 + n;
        return true;
    }

    std::optional<NSPropertyList> object(std::uint64_t index, int depth)
    {
        if (index >= count_)
            return bad("binary property list refers to a missing object");
        const auto i = static_cast<std::size_t>(index);
        if (state_[i] == State::Done) {
            expandedSoFar_ = expanded_[i];
            return cache_[i]; // shared storage: a list that repeats an object costs nothing more
        }
        if (state_[i] == State::Reading)
            return bad("binary property list refers to itself");
        if (depth > kMaximumDepth)
            return bad("property list nested too deeply");
        state_[i] = State::Reading;
        expandedSoFar_ = 1;
        auto value = decode(index, depth);
        if (!value)
            return std::nullopt;
        state_[i] = State::Done;
        expanded_[i] = expandedSoFar_;
        cache_[i] = *value;
        return value;
    }

    std::optional<NSPropertyList> decode(std::uint64_t index, int depth)
    {
        const std::uint8_t* entry = data_.data() + tableOffset_ + index * offsetSize_;
        std::uint64_t at = bigEndian(entry, offsetSize_);
        const std::uint8_t* m = span(at, 1);
        if (at < kBinaryMagic.size() || !m)
            return bad("binary property list has an object outside its data");
        const std::uint8_t marker = *m;
        const std::uint8_t nibble = marker & 0x0F;
        ++at;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09)
                return NSPropertyList::boolean(marker == 0x09);
            return bad(marker == 0x00 ? "property list holds a null, which is not a property-list value"
                                      : "binary property list has an unknown object");
        case 0x1: {
            if (nibble > 4)
                return bad("binary property list has an integer of unknown size");
            const std::size_t n = std::size_t(1) << nibble;
            const std::uint8_t* p = span(at, n);
            if (!p)
                return bad("binary property list has an object outside its data");
            if (n == 16) {
                // Written for values from 2^63 up, as unsigned; signed, it also holds negatives.
                const std::uint64_t high = bigEndian(p, 8);
                const std::uint64_t low = bigEndian(p + 8, 8);
                if (high == 0)
                    return NSPropertyList::unsignedInteger(low);
                if (high == ~std::uint64_t(0) && low > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    return NSPropertyList::integer(static_cast<std::int64_t>(low));
                return bad("binary property list has an integer beyond 64 bits");
            }
            // Up to four bytes are unsigned; eight are two's complement.
            return NSPropertyList::integer(static_cast<std::int64_t>(bigEndian(p, n)));
        }
        case 0x2: {
            if (nibble != 2 && nibble != 3)
                return bad("binary property list has a real of unknown size");
            const std::size_t n = std::size_t(1) << nibble;
            const std::uint8_t* p = span(at, n);
            if (!p)
                return bad("binary property list has an object outside its data");
            return NSPropertyList::real(n == 4 ? double(std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(p, 4))))
                                               : std::bit_cast<double>(bigEndian(p, 8)));
        }
        case 0x3: {
            const std::uint8_t* p = marker == 0x33 ? span(at, 8) : nullptr;
            if (!p)
                return bad("binary property list has a damaged date");
            return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(std::bit_cast<double>(bigEndian(p, 8)));
        }
        case 0x4: {
            std::uint64_t n;
            const std::uint8_t* p = length(at, nibble, n) ? span(at, n) : nullptr;
            if (!p)
                return bad("binary property list has data outside its bounds");
            return NSPropertyList::data(NSPropertyList::Data(p, p + n));
        }
        case 0x5: {
            std::uint64_t n;
            const std::uint8_t* p = length(at, nibble, n) ? span(at, n) : nullptr;
            if (!p)
                return bad("binary property list has a string outside its bounds");
            if (std::any_of(p, p + n, [](std::uint8_t c) { return c >= 0x80; }))
                return bad("binary property list has an ASCII string with other bytes in it");
            return NSPropertyList::string(std::string(reinterpret_cast<const char*>(p), n));
        }
        case 0x6: {
            std::uint64_t n;
            const std::uint8_t* p = length(at, nibble, n) && n <= tableOffset_ / 2 ? span(at, n * 2) : nullptr;
            if (!p)
                return bad("binary property list has a string outside its bounds");
            std::u16string units(static_cast<std::size_t>(n), u'\0');
            for (std::size_t k = 0; k < units.size(); ++k)
                units[k] = static_cast<char16_t>((p[2 * k] << 8) | p[2 * k + 1]);
            return NSPropertyList::string(NSString::toGeneralizedUTF8(units));
        }
        case 0x8:
            return bad("property list holds a keyed-archive reference, which is not a property-list value");
        case 0xA:
        case 0xD: {
            const bool isDictionary = (marker >> 4) == 0xD;
            std::uint64_t n;
            const std::uint64_t refs = isDictionary ? 2 : 1;
            const std::uint8_t* p = length(at, nibble, n) && n <= tableOffset_ / refSize_ / refs ? span(at, n * refSize_ * refs) : nullptr;
            if (!p)
                return bad("binary property list has a collection outside its bounds");
            if (!isDictionary) {
                NSPropertyList::Array items;
                items.reserve(static_cast<std::size_t>(n));
                std::uint64_t expanded = 1;
                for (std::uint64_t k = 0; k < n; ++k) {
                    auto item = object(bigEndian(p + k * refSize_, refSize_), depth + 1);
                    if (!item || !grow(expanded))
                        return std::nullopt;
                    items.push_back(std::move(*item));
                }
                expandedSoFar_ = expanded;
                return NSPropertyList::array(std::move(items));
            }
            NSPropertyList::Dictionary entries;
            std::uint64_t expanded = 1;
            for (std::uint64_t k = 0; k < n; ++k) {
                auto key = object(bigEndian(p + k * refSize_, refSize_), depth + 1);
                if (!key)
                    return std::nullopt;
                if (!key->isString())
                    return bad("binary property list has a dictionary key that is not a string");
                auto item = object(bigEndian(p + (n + k) * refSize_, refSize_), depth + 1);
                if (!item || !grow(expanded))
                    return std::nullopt;
                entries.insert_or_assign(*key->stringValue(), std::move(*item));
            }
            expandedSoFar_ = expanded;
            return NSPropertyList::dictionary(std::move(entries));
        }
        case 0xC:
            return bad("binary property list holds a set, which is not a property-list value");
        default:
            return bad("binary property list has an unknown object");
        }
    }

    std::span<const std::uint8_t> data_;
    std::string* error_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t tableOffset_ = 0;
    // Adds the last object's size, as written out in full, to a collection's; false past the limit.
    bool grow(std::uint64_t& expanded)
    {
        expanded += expandedSoFar_;
        if (expanded <= expansionLimit_)
            return true;
        fail(error_, "binary property list repeats shared objects beyond any real list's size");
        return false;
    }

    std::vector<State> state_;
    std::vector<NSPropertyList> cache_;
    // How many values each object stands for once written out without sharing. Shared objects are
    // read once, but JSON, XML and a new binary copy write them out in full, so a list must not
    // multiply far beyond its own size.
    std::vector<std::uint64_t> expanded_;
    std::uint64_t expandedSoFar_ = 0;
    std::uint64_t expansionLimit_ = 0;
};

class BinaryWriter {
public:
    std::vector<std::uint8_t> write(const NSPropertyList& root)
    {
        collect(root);
        refSize_ = bytesFor(objects_.size() - 1);
        out_.assign(kBinaryMagic.begin(), kBinaryMagic.end());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out_.size());
            emit(i);
        }
        const std::uint64_t tableOffset = out_.size();
        const std::size_t offsetSize = bytesFor(tableOffset);
        for (std::uint64_t offset : offsets)
            put(offset, offsetSize);
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offsetSize));
        out_.push_back(static_cast<std::uint8_t>(refSize_));
        put(objects_.size(), 8);
        put(0, 8); // the root is the first object
        put(tableOffset, 8);
        return std::move(out_);
    }

private:
    static std::size_t bytesFor(std::uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8; }

    void put(std::uint64_t v, std::size_t n)
    {
        for (std::size_t i = n; i-- > 0;)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // Numbers objects depth-first. Equal strings (dictionary keys, mostly) are written once.
    std::uint64_t collect(const NSPropertyList& value)
    {
        if (const std::string* s = value.stringValue()) {
            auto [it, fresh] = strings_.try_emplace(*s, objects_.size());
            if (!fresh)
                return it->second;
        }
        const std::uint64_t index = objects_.size();
        objects_.push_back(&value);
        refs_.emplace_back();
        if (const auto* array = value.arrayValue()) {
            std::vector<std::uint64_t> refs;
            refs.reserve(array->size());
            for (const auto& item : *array)
                refs.push_back(collect(item));
            refs_[index] = std::move(refs);
        } else if (const auto* dict = value.dictionaryValue()) {
            std::vector<std::uint64_t> refs(dict->size() * 2);
            std::size_t k = 0;
            for (const auto& [key, item] : *dict) {
                keys_.push_back(NSPropertyList::string(key));
                refs[k] = collect(keys_.back());
                refs[dict->size() + k] = collect(item);
                ++k;
            }
            refs_[index] = std::move(refs);
        }
        return index;
    }

    void marker(std::uint8_t kind, std::uint64_t length)
    {
        if (length < 15) {
            out_.push_back(static_cast<std::uint8_t>(kind | length));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(kind | 0x0F));
        const std::size_t n = bytesFor(length);
        out_.push_back(static_cast<std::uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
        put(length, n);
    }

    void emit(std::size_t index)
    {
        const NSPropertyList& value = *objects_[index];
        switch (value.type()) {
        case NSPropertyList::Type::Boolean:
            out_.push_back(*value.boolValue() ? 0x09 : 0x08);
            break;
        case NSPropertyList::Type::Integer: {
            // Negatives take eight bytes; from 2^63 up, sixteen with a zero high half, since eight
            // would read back as negative.
            if (auto big = value.unsignedIntegerValue(); big && !value.integerValue()) {
                out_.push_back(0x14);
                put(0, 8);
                put(*big, 8);
                break;
            }
            const std::int64_t v = *value.integerValue();
            const std::size_t n = v < 0 ? 8 : bytesFor(static_cast<std::uint64_t>(v));
            out_.push_back(static_cast<std::uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
            put(static_cast<std::uint64_t>(v), n);
            break;
        }
        case NSPropertyList::Type::Real:
            out_.push_back(0x23);
            put(std::bit_cast<std::uint64_t>(*value.realValue()), 8);
            break;
        case NSPropertyList::Type::Date:
            out_.push_back(0x33);
            put(std::bit_cast<std::uint64_t>(*value.dateTimeIntervalSinceReferenceDate()), 8);
            break;
        case NSPropertyList::Type::Data: {
            const auto* data = value.dataValue();
            marker(0x40, data->size());
            out_.insert(out_.end(), data->begin(), data->end());
            break;
        }
        case NSPropertyList::Type::String: {
            const std::string& s = *value.stringValue();
            if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                marker(0x50, s.size());
                out_.insert(out_.end(), s.begin(), s.end());
            } else {
                const std::u16string units = NSString::fromUTF8(s);
                marker(0x60, units.size());
                for (char16_t u : units)
                    put(u, 2);
            }
            break;
        }
        case NSPropertyList::Type::Array:
        case NSPropertyList::Type::Dictionary: {
            const auto& refs = refs_[index];
            const bool isArray = value.isArray();
            marker(isArray ? 0xA0 : 0xD0, isArray ? refs.size() : refs.size() / 2);
            for (std::uint64_t ref : refs)
                put(ref, refSize_);
            break;
        }
        }
    }

    std::vector<const NSPropertyList*> objects_;
    std::vector<std::vector<std::uint64_t>> refs_;
    std::deque<NSPropertyList> keys_; // stable addresses for the key objects
    std::unordered_map<std::string, std::uint64_t> strings_;
    std::vector<std::uint8_t> out_;
    std::size_t refSize_ = 1;
};

// ---- base64 -----------------------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const NSPropertyList::Data& data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(data[i + 1]) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict apart from whitespace, which wrapped base64 commonly carries.
std::optional<NSPropertyList::Data> base64Decode(std::string_view text)
{
    NSPropertyList::Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        } else
            return std::nullopt;
        if (padding)
            return std::nullopt; // data after padding
        ++symbols;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t((acc >> bits) & 0xFF));
        }
    }
    if (symbols % 4 != 0 || padding > 2 || (padding && bits == 0))
        return std::nullopt;
    if ((acc & ((1u << bits) - 1)) != 0)
        return std::nullopt; // non-canonical trailing bits
    return out;
}

// ---- ISO 8601 ---------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// ---- XML property lists ----------------------------------------------------------------------

void appendUTF8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// For a decimal number that a double cannot hold: whether it is too small (rather than too large),
// judged by the power of ten of its first significant digit.
bool isBelowDoubleRange(std::string_view s)
{
    std::size_t i = s.starts_with('-') ? 1 : 0;
    std::int64_t power = 0;
    bool significant = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (significant)
            ++power;
        else if (s[i] != '0')
            significant = true;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (significant)
                continue;
            --power;
            significant = s[i] != '0';
        }
    }
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
    }
    return power + exponent < 0;
}

// A decimal whole number with an optional sign, from -2^63 to 2^64-1. nullopt when it is not
// one; *beyond tells a number out of that range.
std::optional<NSPropertyList> integerFromDecimal(std::string_view text, bool* beyond = nullptr)
{
    const bool negative = text.starts_with('-');
    std::string_view digits = text.starts_with('+') || negative ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::errc ec;
    std::optional<NSPropertyList> value;
    if (negative) {
        std::int64_t n = 0;
        ec = std::from_chars(text.data(), text.data() + text.size(), n).ec;
        value = NSPropertyList::integer(n);
    } else {
        std::uint64_t n = 0;
        ec = std::from_chars(digits.data(), digits.data() + digits.size(), n).ec;
        value = NSPropertyList::unsignedInteger(n);
    }
    if (ec == std::errc())
        return value;
    if (beyond)
        *beyond = true;
    return std::nullopt;
}

class XMLWriter {
public:
    // With somewhere for a refusal, a value that XML cannot hold is refused; without, it is written
    // as near as XML goes.
    explicit XMLWriter(std::string* refusal = nullptr) : refusal_(refusal) {}

    std::optional<std::vector<std::uint8_t>> write(const NSPropertyList& root)
    {
        out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
        value(root, 0);
        if (refused_)
            return std::nullopt;
        out_ += "</plist>\n";
        return std::vector<std::uint8_t>(out_.begin(), out_.end());
    }

private:
    void indent(int depth) { out_.append(static_cast<std::size_t>(depth), '\t'); }

    // Where the value being written stands, as keys and indices from the top.
    std::string where() const
    {
        std::string out;
        for (const auto& step : path_)
            out += step;
        return out.empty() ? "the value" : "\"" + out + "\"";
    }

    void refuse(std::string message)
    {
        if (!refused_ && refusal_)
            *refusal_ = std::move(message);
        refused_ = true;
    }

    void text(std::string_view raw, bool isKey = false)
    {
        std::string repaired;
        if (!NSString::isValidUTF8(raw)) {
            if (refusal_) {
                const std::string what = isKey ? "a key in " + where() : where();
                char16_t surrogate = NSString::unpairedSurrogate(raw);
                char unit[8];
                std::snprintf(unit, sizeof unit, "%04X", unsigned(surrogate));
                refuse(surrogate ? what + " holds an unpaired UTF-16 surrogate (U+" + unit + "), which XML cannot hold"
                                 : what + " is not UTF-8, which XML cannot hold");
                return;
            }
            repaired = NSString::toUTF8(NSString::fromUTF8(raw));
            raw = repaired;
        }
        for (char c : raw) {
            switch (c) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            default:
                // XML keeps tab and newline as they are; every other control character (and a
                // carriage return, which readers would turn into a newline) goes as a reference.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    char ref[8];
                    std::snprintf(ref, sizeof ref, "&#%d;", c);
                    out_ += ref;
                } else {
                    out_ += c;
                }
            }
        }
    }

    void element(const char* name, std::string_view content, int depth)
    {
        indent(depth);
        out_ += '<';
        out_ += name;
        out_ += '>';
        text(content, std::string_view(name) == "key");
        out_ += "</";
        out_ += name;
        out_ += ">\n";
    }

    void value(const NSPropertyList& v, int depth)
    {
        switch (v.type()) {
        case NSPropertyList::Type::String:
            element("string", *v.stringValue(), depth);
            break;
        case NSPropertyList::Type::Integer:
            element("integer", v.integerValue() ? std::to_string(*v.integerValue()) : std::to_string(*v.unsignedIntegerValue()), depth);
            break;
        case NSPropertyList::Type::Real: {
            const double d = *v.realValue();
            if (std::isnan(d)) {
                element("real", "nan", depth);
            } else if (std::isinf(d)) {
                element("real", d > 0 ? "+infinity" : "-infinity", depth);
            } else {
                char buffer[32];
                auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
                element("real", std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), depth);
            }
            break;
        }
        case NSPropertyList::Type::Boolean:
            indent(depth);
            out_ += *v.boolValue() ? "<true/>\n" : "<false/>\n";
            break;
        case NSPropertyList::Type::Date: {
            // Whole seconds, as the format's readers take it: a fraction is dropped.
            const double interval = *v.dateTimeIntervalSinceReferenceDate();
            auto iso = NSPropertyListSerialization::ISO8601StringFromReferenceDateInterval(std::floor(interval) + 0.0);
            if (!iso && refusal_) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", interval);
                refuse(where() + " is a date that XML cannot hold (" + seconds + " s from 2001)");
                break;
            }
            if (!iso)
                iso = NSPropertyListSerialization::ISO8601StringFromReferenceDateInterval(
                    std::isnan(interval) ? 0.0 : std::copysign(std::nextafter(kISODateLimit, 0.0), interval));
            element("date", *iso, depth);
            break;
        }
        case NSPropertyList::Type::Data: {
            const std::string encoded = base64Encode(*v.dataValue());
            indent(depth);
            out_ += "<data>\n";
            constexpr std::size_t kLine = 68;
            for (std::size_t at = 0; at < encoded.size(); at += kLine) {
                indent(depth);
                out_.append(encoded, at, kLine);
                out_ += '\n';
            }
            indent(depth);
            out_ += "</data>\n";
            break;
        }
        case NSPropertyList::Type::Array: {
            const auto& items = *v.arrayValue();
            indent(depth);
            if (items.empty()) {
                out_ += "<array/>\n";
                break;
            }
            out_ += "<array>\n";
            for (std::size_t i = 0; i < items.size(); ++i) {
                path_.push_back("[" + std::to_string(i) + "]");
                value(items[i], depth + 1);
                path_.pop_back();
            }
            indent(depth);
            out_ += "</array>\n";
            break;
        }
        case NSPropertyList::Type::Dictionary: {
            const auto& entries = *v.dictionaryValue();
            indent(depth);
            if (entries.empty()) {
                out_ += "<dict/>\n";
                break;
            }
            out_ += "<dict>\n";
            for (const auto& [key, item] : entries) {
                element("key", key, depth + 1);
                path_.push_back((path_.empty() ? "" : ".") + NSString::toUTF8(NSString::fromUTF8(key)));
                value(item, depth + 1);
                path_.pop_back();
            }
            indent(depth);
            out_ += "</dict>\n";
            break;
        }
        }
    }

    std::string* refusal_;
    bool refused_ = false;
    std::vector<std::string> path_;
    std::string out_;
};

// The property-list subset of XML: a declaration, a document type, comments and processing
// instructions are skipped; CDATA sections and character references are read in text.
class XMLReader {
public:
    XMLReader(std::string_view text, std::string* error) : s_(text), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        if (s_.starts_with("\xEF\xBB\xBF"))
            i_ = 3;
        Tag tag;
        if (!skipMisc() || !next(tag))
            return bad();
        bool wrapped = false;
        if (tag.name == "plist" && !tag.closing) {
            if (tag.empty)
                return bad("<plist> holds no value");
            wrapped = true;
            if (!skipMisc() || !next(tag))
                return bad();
        }
        auto value = parse(tag, 0);
        if (!value)
            return std::nullopt;
        if (wrapped && (!skipMisc() || !next(tag) || !tag.closing || tag.name != "plist"))
            return bad("expected </plist>");
        if (!skipMisc() || i_ != s_.size())
            return bad("unexpected content after the property list");
        return value;
    }

private:
    struct Tag {
        std::string_view name;
        bool closing = false;
        bool empty = false;
    };

    std::optional<NSPropertyList> bad(std::string message = {})
    {
        if (!error_)
            return std::nullopt;
        if (message.empty())
            message = reason_.empty() ? "unexpected end" : reason_;
        const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
        *error_ = "malformed XML property list: " + message + " (line " + std::to_string(line) + ")";
        return std::nullopt;
    }

    bool expectFail(const char* message)
    {
        reason_ = message;
        return false;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNameCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' ||
               c == '.' || static_cast<unsigned char>(c) >= 0x80;
    }

    bool skipTo(std::string_view end)
    {
        std::size_t at = s_.find(end, i_);
        if (at == std::string_view::npos)
            return expectFail("unterminated markup");
        i_ = at + end.size();
        return true;
    }

    // Whitespace, comments, processing instructions and the document type.
    bool skipMisc()
    {
        for (;;) {
            while (i_ < s_.size() && isSpace(s_[i_]))
                ++i_;
            std::string_view rest = s_.substr(i_);
            if (rest.starts_with("<!--")) {
                if (!skipTo("-->"))
                    return false;
            } else if (rest.starts_with("<?")) {
                if (!skipTo("?>"))
                    return false;
            } else if (rest.starts_with("<!DOCTYPE")) {
                int brackets = 0;
                for (; i_ < s_.size(); ++i_) {
                    if (s_[i_] == '[')
                        ++brackets;
                    else if (s_[i_] == ']')
                        --brackets;
                    else if (s_[i_] == '>' && brackets <= 0)
                        break;
                }
                if (i_ == s_.size())
                    return expectFail("unterminated document type");
                ++i_;
            } else {
                return true;
            }
        }
    }

    bool next(Tag& tag)
    {
        if (i_ >= s_.size() || s_[i_] != '<')
            return expectFail(i_ >= s_.size() ? "unexpected end" : "expected an element");
        ++i_;
        tag = Tag();
        if (i_ < s_.size() && s_[i_] == '/') {
            tag.closing = true;
            ++i_;
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && isNameCharacter(s_[i_]))
            ++i_;
        if (i_ == start)
            return expectFail("expected an element name");
        tag.name = s_.substr(start, i_ - start);
        // Attributes are allowed and ignored; quoted values may hold '>'.
        char quote = 0;
        for (; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                if (tag.closing)
                    return expectFail("attributes in a closing tag");
                quote = c;
            } else if (c == '>') {
                tag.empty = !tag.closing && s_[i_ - 1] == '/';
                ++i_;
                return true;
            } else if (c == '<') {
                break;
            }
        }
        return expectFail("unterminated tag");
    }

    // The text of an element whose opening tag was just read, up to and including its end tag.
    std::optional<std::string> content(const Tag& open)
    {
        std::string out;
        if (open.empty)
            return out;
        for (;;) {
            std::size_t stop = s_.find_first_of("<&\r", i_);
            if (stop == std::string_view::npos) {
                i_ = s_.size();
                reason_ = "unexpected end";
                return std::nullopt;
            }
            out.append(s_.substr(i_, stop - i_));
            i_ = stop;
            const std::string_view rest = s_.substr(i_);
            if (rest[0] == '\r') {
                // Line ends read as one newline, as XML defines.
                out += '\n';
                i_ += rest.starts_with("\r\n") ? 2 : 1;
            } else if (rest[0] == '&') {
                if (!reference(out))
                    return std::nullopt;
            } else if (rest.starts_with("<![CDATA[")) {
                std::size_t end = s_.find("]]>", i_ + 9);
                if (end == std::string_view::npos) {
                    reason_ = "unterminated CDATA section";
                    return std::nullopt;
                }
                out.append(s_.substr(i_ + 9, end - i_ - 9));
                i_ = end + 3;
            } else if (rest.starts_with("<!--")) {
                if (!skipTo("-->"))
                    return std::nullopt;
            } else if (rest.starts_with("</")) {
                Tag close;
                if (!next(close))
                    return std::nullopt;
                if (close.name != open.name) {
                    reason_ = "expected </" + std::string(open.name) + ">";
                    return std::nullopt;
                }
                return out;
            } else {
                reason_ = "unexpected element inside <" + std::string(open.name) + ">";
                return std::nullopt;
            }
        }
    }

    bool reference(std::string& out)
    {
        const std::size_t end = s_.find(';', i_);
        if (end == std::string_view::npos || end - i_ > 12)
            return expectFail("malformed character reference");
        const std::string_view name = s_.substr(i_ + 1, end - i_ - 1);
        i_ = end + 1;
        if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "amp")
            out += '&';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // Any character but a lone surrogate, control characters included: they have no other
            // form in XML, and this is how they are written.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                return expectFail("malformed character reference");
            appendUTF8(out, cp);
        } else {
            return expectFail("unknown entity");
        }
        return true;
    }

    static std::string_view trim(std::string_view v)
    {
        while (!v.empty() && isSpace(v.front()))
            v.remove_prefix(1);
        while (!v.empty() && isSpace(v.back()))
            v.remove_suffix(1);
        return v;
    }

    std::optional<NSPropertyList> parse(const Tag& tag, int depth)
    {
        if (tag.closing)
            return bad("unexpected </" + std::string(tag.name) + ">");
        if (depth > kMaximumDepth) {
            fail(error_, "property list nested too deeply");
            return std::nullopt;
        }
        const std::string_view name = tag.name;
        if (name == "dict" || name == "array") {
            const bool isDictionary = name == "dict";
            NSPropertyList::Array items;
            NSPropertyList::Dictionary entries;
            if (!tag.empty) {
                for (;;) {
                    Tag child;
                    if (!skipMisc() || !next(child))
                        return bad();
                    if (child.closing) {
                        if (child.name != name)
                            return bad("expected </" + std::string(name) + ">");
                        break;
                    }
                    std::string key;
                    if (isDictionary) {
                        if (child.name != "key")
                            return bad("expected <key> in <dict>");
                        auto text = content(child);
                        if (!text)
                            return bad();
                        if (!NSString::isValidUTF8(*text))
                            return bad("<key> is not UTF-8");
                        key = std::move(*text);
                        if (!skipMisc() || !next(child))
                            return bad();
                    }
                    auto item = parse(child, depth + 1);
                    if (!item)
                        return std::nullopt;
                    if (isDictionary)
                        entries.insert_or_assign(std::move(key), std::move(*item));
                    else
                        items.push_back(std::move(*item));
                }
            }
            return isDictionary ? NSPropertyList::dictionary(std::move(entries)) : NSPropertyList::array(std::move(items));
        }
        if (name == "true" || name == "false") {
            auto text = content(tag);
            if (!text || !trim(*text).empty())
                return bad(text ? "<" + std::string(name) + "> holds text" : std::string());
            return NSPropertyList::boolean(name == "true");
        }
        if (name != "string" && name != "integer" && name != "real" && name != "date" && name != "data")
            return bad(name == "key" ? "<key> outside a <dict>" : "unknown element <" + std::string(name) + ">");
        auto text = content(tag);
        if (!text)
            return bad();
        if (name == "string") {
            if (!NSString::isValidUTF8(*text))
                return bad("<string> is not UTF-8");
            return NSPropertyList::string(std::move(*text));
        }
        const std::string_view v = trim(*text);
        if (name == "integer") {
            bool beyond = false;
            if (auto n = integerFromDecimal(v, &beyond))
                return *n;
            if (beyond)
                return bad("<integer> beyond 64 bits: " + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : ""));
            return bad("<integer> is not a whole number: \"" + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : "") + "\"");
        }
        if (name == "real") {
            std::string lower(v);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "nan")
                return NSPropertyList::real(std::numeric_limits<double>::quiet_NaN());
            if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
                return NSPropertyList::real(std::numeric_limits<double>::infinity());
            if (lower == "-inf" || lower == "-infinity")
                return NSPropertyList::real(-std::numeric_limits<double>::infinity());
            std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
            double d = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            if (digits.empty() || ptr != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
                return bad("<real> is not a number: \"" + std::string(v) + "\"");
            if (ec == std::errc::result_out_of_range) {
                // The value is left unset then: a number too small for a double is zero (keeping
                // its sign), one too large has no double to stand for it.
                if (!isBelowDoubleRange(digits))
                    return bad("<real> beyond the range of a double: " + std::string(v.substr(0, 40)) + (v.size() > 40 ? "..." : ""));
                d = digits.starts_with('-') ? -0.0 : 0.0;
            }
            return NSPropertyList::real(d);
        }
        if (name == "date") {
            if (auto interval = NSPropertyListSerialization::referenceDateIntervalFromISO8601String(v))
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*interval);
            return bad("<date> is not an ISO 8601 date and time: \"" + std::string(v) + "\"");
        }
        if (auto bytes = base64Decode(*text))
            return NSPropertyList::data(std::move(*bytes));
        return bad("<data> is not base64");
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string* error_;
    std::string reason_;
};

// ---- JSON <-> NSPropertyList ------------------------------------------------------------------
//
// Read and written here rather than through a JSON library, since JSON strings are UTF-16 at heart:
// "\ud83d" alone is valid JSON, and it is how a string with an unpaired surrogate is carried.

bool isTagKey(std::string_view key)
{
    return key == "$data" || key == "$date" || key == "$real" || key == "$dict";
}

class JSONWriter {
public:
    explicit JSONWriter(bool pretty) : pretty_(pretty) {}

    std::string write(const NSPropertyList& root)
    {
        value(root, 0);
        return std::move(out_);
    }

private:
    void newline(int depth)
    {
        if (!pretty_)
            return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void string(std::string_view s)
    {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                // Runs of well-formed UTF-8 go as they are; an unpaired surrogate as its escape.
                std::size_t end = i;
                while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80)
                    ++end;
                const std::string_view run = s.substr(i, end - i);
                if (NSString::isValidUTF8(run)) {
                    out_ += run;
                } else {
                    escapeIllFormed(run);
                }
                i = end;
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out_ += escape;
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++i;
        }
        out_ += '"';
    }

    // Code points as UTF-8, unpaired surrogates as escapes, other ill-formed bytes as U+FFFD.
    void escapeIllFormed(std::string_view run)
    {
        const std::u16string units = NSString::fromUTF8(run);
        for (std::size_t k = 0; k < units.size(); ++k) {
            const char16_t unit = units[k];
            const bool paired = unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF;
            if (paired) {
                out_ += NSString::toUTF8(units.substr(k, 2));
                ++k;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
                out_ += escape;
            } else {
                out_ += NSString::toUTF8(std::u16string_view(&unit, 1));
            }
        }
    }

    void tag(const char* name, const std::string& body, int depth)
    {
        out_ += '{';
        newline(depth + 1);
        string(name);
        out_ += pretty_ ? ": " : ":";
        out_ += body;
        newline(depth);
        out_ += '}';
    }

    static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
    // As a JSON number: the shortest digits that read back as the same double, and always with a
    // fraction or an exponent, so that it reads back as a real.
    static std::string number(double d) { return nlohmann::json(d).dump(); }

    void value(const NSPropertyList& v, int depth)
    {
        switch (v.type()) {
        case NSPropertyList::Type::String:
            string(*v.stringValue());
            break;
        case NSPropertyList::Type::Integer:
            out_ += v.integerValue() ? std::to_string(*v.integerValue()) : std::to_string(*v.unsignedIntegerValue());
            break;
        case NSPropertyList::Type::Real: {
            const double d = *v.realValue();
            if (std::isnan(d))
                tag("$real", quoted("nan"), depth);
            else if (std::isinf(d))
                tag("$real", quoted(d > 0 ? "inf" : "-inf"), depth);
            else
                out_ += number(d);
            break;
        }
        case NSPropertyList::Type::Boolean:
            out_ += *v.boolValue() ? "true" : "false";
            break;
        case NSPropertyList::Type::Data:
            tag("$data", quoted(base64Encode(*v.dataValue())), depth);
            break;
        case NSPropertyList::Type::Date: {
            // ISO text where it reads back as the very double; else the seconds since 2001.
            const double interval = *v.dateTimeIntervalSinceReferenceDate();
            if (auto iso = NSPropertyListSerialization::ISO8601StringFromReferenceDateInterval(interval))
                tag("$date", quoted(*iso), depth);
            else if (std::isnan(interval))
                tag("$date", quoted("nan"), depth);
            else if (std::isinf(interval))
                tag("$date", quoted(interval > 0 ? "inf" : "-inf"), depth);
            else
                tag("$date", number(interval), depth);
            break;
        }
        case NSPropertyList::Type::Array: {
            const auto& items = *v.arrayValue();
            out_ += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i)
                    out_ += ',';
                newline(depth + 1);
                value(items[i], depth + 1);
            }
            if (!items.empty())
                newline(depth);
            out_ += ']';
            break;
        }
        case NSPropertyList::Type::Dictionary: {
            const auto& entries = *v.dictionaryValue();
            // A dictionary that would read as a tag is wrapped in one.
            const bool wrapped = entries.size() == 1 && isTagKey(entries.begin()->first);
            if (wrapped) {
                out_ += '{';
                newline(depth + 1);
                string("$dict");
                out_ += pretty_ ? ": " : ":";
                ++depth;
            }
            out_ += '{';
            bool first = true;
            for (const auto& [key, item] : entries) {
                if (!first)
                    out_ += ',';
                first = false;
                newline(depth + 1);
                string(key);
                out_ += pretty_ ? ": " : ":";
                value(item, depth + 1);
            }
            if (!entries.empty())
                newline(depth);
            out_ += '}';
            if (wrapped) {
                newline(depth - 1);
                out_ += '}';
            }
            break;
        }
        }
    }

    bool pretty_;
    std::string out_;
};

class JSONReader {
public:
    JSONReader(std::string_view text, std::string* error) : s_(text), error_(error) {}

    std::optional<NSPropertyList> read()
    {
        if (s_.starts_with("\xEF\xBB\xBF"))
            i_ = 3;
        skipSpace();
        auto parsed = value(0);
        if (!parsed)
            return std::nullopt;
        if (!parsed->tagError.empty()) {
            fail(error_, parsed->tagError);
            return std::nullopt;
        }
        skipSpace();
        if (i_ != s_.size()) {
            bad("unexpected text after the value");
            return std::nullopt;
        }
        return std::move(parsed->value);
    }

private:
    enum class Kind { String, Number, Literal, Array, Object, Tag };
    struct Parsed {
        NSPropertyList value;
        Kind kind;
        // For a tag, the object it was written as, should it be the body of a "$dict"; and why the
        // tag is malformed, which counts only when it is not.
        NSPropertyList::Dictionary asWritten = {};
        std::string tagError = {};
    };

    std::optional<Parsed> bad(std::string message)
    {
        if (error_) {
            const auto upTo = s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size()));
            const auto line = 1 + std::count(s_.begin(), upTo, '\n');
            *error_ = "malformed JSON: " + message + " (line " + std::to_string(line) + ")";
        }
        return std::nullopt;
    }

    std::optional<Parsed> refuse(std::string message)
    {
        fail(error_, std::move(message));
        return std::nullopt;
    }

    void skipSpace()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool literal(std::string_view word)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    std::optional<Parsed> value(int depth)
    {
        if (depth > kMaximumDepth)
            return refuse("JSON nested too deeply");
        if (i_ >= s_.size())
            return bad("unexpected end, expected a value");
        const char c = s_[i_];
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        if (c == '"') {
            auto text = string();
            if (!text)
                return std::nullopt;
            return Parsed{NSPropertyList::string(std::move(*text)), Kind::String};
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        if (literal("true"))
            return Parsed{NSPropertyList::boolean(true), Kind::Literal};
        if (literal("false"))
            return Parsed{NSPropertyList::boolean(false), Kind::Literal};
        if (literal("null"))
            return refuse("null has no property-list form");
        return bad("expected a value");
    }

    std::optional<Parsed> number()
    {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            return i_ - from;
        };
        if (s_[i_] == '-')
            ++i_;
        const std::size_t intStart = i_;
        const std::size_t intDigits = digits();
        if (intDigits == 0 || (intDigits > 1 && s_[intStart] == '0'))
            return bad("malformed number");
        bool isReal = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (digits() == 0)
                return bad("malformed number");
            isReal = true;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (digits() == 0)
                return bad("malformed number");
            isReal = true;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        const std::string shown = std::string(text.substr(0, 40)) + (text.size() > 40 ? "..." : "");
        if (!isReal) {
            if (auto n = integerFromDecimal(text))
                return Parsed{std::move(*n), Kind::Number};
            return refuse("integer " + shown + " does not fit in 64 bits");
        }
        double d = 0;
        const auto ec = std::from_chars(text.data(), text.data() + text.size(), d).ec;
        if (ec == std::errc::result_out_of_range) {
            if (!isBelowDoubleRange(text))
                return refuse("number " + shown + " is beyond the range of a double");
            d = text.starts_with('-') ? -0.0 : 0.0;
        }
        return Parsed{NSPropertyList::real(d), Kind::Number};
    }

    static int hexDigit(char c)
    {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }

    // Four hex digits after "\u" at i_.
    std::optional<char16_t> unit()
    {
        if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
            return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int d = hexDigit(s_[i_ + k]);
            if (d < 0)
                return std::nullopt;
            v = v * 16 + unsigned(d);
        }
        i_ += 6;
        return static_cast<char16_t>(v);
    }

    std::optional<std::string> string()
    {
        ++i_; // the opening quote
        std::string out;
        for (;;) {
            const std::size_t start = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            const std::string_view run = s_.substr(start, i_ - start);
            if (!NSString::isValidUTF8(run)) {
                bad("a string is not UTF-8");
                return std::nullopt;
            }
            out += run;
            if (i_ >= s_.size()) {
                bad("unterminated string");
                return std::nullopt;
            }
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c != '\\') {
                bad("a control character in a string");
                return std::nullopt;
            }
            if (i_ + 1 >= s_.size()) {
                bad("unterminated string");
                return std::nullopt;
            }
            const char e = s_[i_ + 1];
            if (e == 'u') {
                auto first = unit();
                if (!first) {
                    bad("malformed \\u escape");
                    return std::nullopt;
                }
                std::u16string units(1, *first);
                // A high surrogate pairs with a low one escaped right after it.
                if (*first >= 0xD800 && *first <= 0xDBFF) {
                    const std::size_t before = i_;
                    if (auto second = unit(); second && *second >= 0xDC00 && *second <= 0xDFFF)
                        units += *second;
                    else
                        i_ = before;
                }
                out += NSString::toGeneralizedUTF8(units);
                continue;
            }
            static constexpr std::string_view kEscapes = "\"\\/bfnrt";
            static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
            const std::size_t k = kEscapes.find(e);
            if (k == std::string_view::npos) {
                bad("unknown escape in a string");
                return std::nullopt;
            }
            out += kMeanings[k];
            i_ += 2;
        }
    }

    std::optional<Parsed> array(int depth)
    {
        ++i_;
        NSPropertyList::Array items;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return Parsed{NSPropertyList::array({}), Kind::Array};
        }
        for (;;) {
            skipSpace();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            if (!item->tagError.empty())
                return refuse(item->tagError);
            items.push_back(std::move(item->value));
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return Parsed{NSPropertyList::array(std::move(items)), Kind::Array};
            }
            return bad("expected ',' or ']'");
        }
    }

    std::optional<Parsed> object(int depth)
    {
        ++i_;
        NSPropertyList::Dictionary entries;
        std::optional<Parsed> only; // the one member's value, kept as parsed, for a tag
        std::size_t members = 0;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return Parsed{NSPropertyList::dictionary({}), Kind::Object};
        }
        std::string firstKey;
        std::string memberError;
        for (;;) {
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != '"')
                return bad("expected a key");
            auto key = string();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != ':')
                return bad("expected ':'");
            ++i_;
            skipSpace();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            if (memberError.empty())
                memberError = item->tagError;
            // The first member waits: it may be a tag, whose body must not be copied.
            if (members++ == 0) {
                firstKey = std::move(*key);
                only = std::move(*item);
            } else {
                if (members == 2)
                    entries.insert_or_assign(firstKey, std::move(only->value));
                entries.insert_or_assign(std::move(*key), std::move(item->value));
            }
            skipSpace();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                break;
            }
            return bad("expected ',' or '}'");
        }
        if (members == 1 && isTagKey(firstKey)) {
            std::string why;
            auto tagged = tag(firstKey, *only, why);
            NSPropertyList::Dictionary asWritten;
            asWritten.emplace(std::move(firstKey), std::move(only->value));
            return Parsed{tagged ? std::move(*tagged) : NSPropertyList(), Kind::Tag, std::move(asWritten), std::move(why)};
        }
        if (members == 1)
            entries.emplace(std::move(firstKey), std::move(only->value));
        if (!memberError.empty())
            return refuse(memberError);
        return Parsed{NSPropertyList::dictionary(std::move(entries)), Kind::Object};
    }

    std::optional<NSPropertyList> tag(const std::string& name, const Parsed& body, std::string& why)
    {
        auto no = [&](std::string message) -> std::optional<NSPropertyList> {
            why = std::move(message);
            return std::nullopt;
        };
        if (name == "$dict") {
            if (body.kind == Kind::Tag)
                return NSPropertyList::dictionary(body.asWritten);
            if (body.kind != Kind::Object)
                return no("\"$dict\" must hold an object");
            return body.value;
        }
        if (name == "$date" && body.kind == Kind::Number) {
            const NSPropertyList& n = body.value;
            return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(n.realValue()      ? *n.realValue()
                                                                          : n.integerValue() ? double(*n.integerValue())
                                                                                             : double(*n.unsignedIntegerValue()));
        }
        if (body.kind != Kind::String)
            return no("\"" + name + "\" must hold a string");
        const std::string& text = *body.value.stringValue();
        if (name == "$data") {
            if (auto bytes = base64Decode(text))
                return NSPropertyList::data(std::move(*bytes));
            return no("\"$data\" is not valid base64");
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const std::optional<double> special = text == "nan" ? nan : text == "inf" ? inf : text == "-inf" ? -inf : std::optional<double>();
        if (name == "$date") {
            if (auto interval = NSPropertyListSerialization::referenceDateIntervalFromISO8601String(text))
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*interval);
            if (special)
                return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(*special);
            return no("\"$date\" is not an ISO 8601 date and time with a zone: \"" + text + "\"");
        }
        if (special)
            return NSPropertyList::real(*special);
        return no("\"$real\" must be \"nan\", \"inf\" or \"-inf\"");
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string* error_;
};

} // namespace

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithData(std::span<const std::uint8_t> data, std::string* error)
{
    if (data.size() >= kBinaryMagic.size() && std::memcmp(data.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0)
        return BinaryReader(data, error).read();
    std::size_t i = 0;
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3;
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i >= data.size() || data[i] != '<') {
        fail(error, data.empty() ? "empty input is not a property list" : "neither an XML nor a binary property list");
        return std::nullopt;
    }
    return XMLReader(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), error).read();
}

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithBinaryData(std::span<const std::uint8_t> data, std::string* error)
{
    if (data.size() < kBinaryMagic.size() || std::memcmp(data.data(), kBinaryMagic.data(), kBinaryMagic.size()) != 0) {
        fail(error, data.empty() ? "empty, not a binary property list" : "not a binary property list");
        return std::nullopt;
    }
    return BinaryReader(data, error).read();
}

std::vector<std::uint8_t> NSPropertyListSerialization::dataWithPropertyList(const NSPropertyList& value, Format format)
{
    return format == Format::Binary ? BinaryWriter().write(value) : *XMLWriter().write(value);
}

std::optional<std::vector<std::uint8_t>> NSPropertyListSerialization::XMLDataWithPropertyList(const NSPropertyList& value, std::string* error)
{
    std::string refusal;
    auto xml = XMLWriter(&refusal).write(value);
    if (!xml)
        fail(error, std::move(refusal));
    return xml;
}

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithJSON(std::string_view text, std::string* error)
{
    return JSONReader(text, error).read();
}

std::string NSPropertyListSerialization::JSONWithPropertyList(const NSPropertyList& value, bool pretty)
{
    return JSONWriter(pretty).write(value);
}

std::optional<std::string> NSPropertyListSerialization::ISO8601StringFromReferenceDateInterval(double interval)
{
    if (!std::isfinite(interval) || std::abs(interval) >= kISODateLimit || (interval == 0 && std::signbit(interval)))
        return std::nullopt;
    // The shortest decimal that reads back as this double gives the whole seconds and the fraction.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, interval, std::chars_format::fixed);
    if (ec != std::errc())
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.starts_with('-');
    if (negative)
        text.remove_prefix(1);
    const std::size_t point = text.find('.');
    std::int64_t whole = 0;
    std::from_chars(text.data(), text.data() + std::min(point, text.size()), whole);
    std::string fraction(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
    if (negative) {
        whole = -whole;
        if (!fraction.empty()) {
            --whole;
            fraction = complementOfFraction(fraction);
        }
    }
    const std::int64_t seconds = whole + kReferenceDate1970;
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);

    char date[64];
    int n;
    if (year >= 0 && year <= 9999)
        n = std::snprintf(date, sizeof date, "%04lld", static_cast<long long>(year));
    else
        n = std::snprintf(date, sizeof date, "%+05lld", static_cast<long long>(year));
    n += std::snprintf(date + n, sizeof date - n, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                       static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                       static_cast<long long>(secondOfDay % 60));
    std::string out(date, static_cast<std::size_t>(n));
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

std::optional<double> NSPropertyListSerialization::referenceDateIntervalFromISO8601String(std::string_view s)
{
    std::size_t i = 0;
    auto digits = [&](std::size_t count, std::int64_t& value) {
        if (i + count > s.size())
            return false;
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        i += count;
        return true;
    };
    auto literal = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };

    std::int64_t sign = 1;
    std::int64_t year = 0;
    if (literal('+') || (s.starts_with('-') && (sign = -1, ++i, true))) {
        // Expanded years carry a sign and at least four digits.
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 9)
            year = year * 10 + (s[i++] - '0');
        if (i - start < 4)
            return std::nullopt;
        year *= sign;
    } else if (!digits(4, year)) {
        return std::nullopt;
    }
    std::int64_t month, day, hour, minute, second;
    if (!literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) || !literal('T') || !digits(2, hour) ||
        !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, unsigned(month)) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::string_view fraction;
    if (literal('.')) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == start)
            return std::nullopt;
        fraction = s.substr(start, i - start);
        fraction.remove_suffix(fraction.size() - (fraction.find_last_not_of('0') + 1));
    }

    std::int64_t offsetSeconds = 0;
    if (literal('Z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        std::int64_t offsetSign = s[i] == '-' ? -1 : 1;
        ++i;
        std::int64_t oh, om;
        if (!digits(2, oh))
            return std::nullopt;
        literal(':');
        if (!digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = offsetSign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    const std::int64_t whole = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second -
                               offsetSeconds - kReferenceDate1970;
    // The fraction read exactly: the nearest double to whole + 0.fraction, however many digits.
    std::string decimal;
    if (whole < 0 && !fraction.empty())
        decimal = "-" + std::to_string(-(whole + 1)) + "." + complementOfFraction(fraction);
    else
        decimal = std::to_string(whole) + (fraction.empty() ? "" : ".") + std::string(fraction);
    double interval = 0;
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), interval);
    return interval;
}

std::optional<NSPropertyList> NSPropertyListSerialization::integerWithString(std::string_view text)
{
    return integerFromDecimal(text);
}
