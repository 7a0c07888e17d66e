#include "foundation/BinaryPropertyList.h"

#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

namespace {

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Read and written directly: in one pass, each data value copied once, dates as the format's
// full-range doubles, and every length and reference checked against the input before it is used.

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
        if (depth > NSPropertyListSerialization::kMaximumDepth)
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

} // namespace

bool BinaryPropertyList::hasSignature(std::span<const std::uint8_t> data)
{
    return data.size() >= kBinaryMagic.size() && std::memcmp(data.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0;
}

std::optional<NSPropertyList> BinaryPropertyList::read(std::span<const std::uint8_t> data, std::string* error)
{
    if (!hasSignature(data)) {
        fail(error, data.empty() ? "empty, not a binary property list" : "not a binary property list");
        return std::nullopt;
    }
    return BinaryReader(data, error).read();
}

std::vector<std::uint8_t> BinaryPropertyList::write(const NSPropertyList& value) { return BinaryWriter().write(value); }
