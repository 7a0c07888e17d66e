#include "foundation/BinaryPropertyList.h"

#include "foundation/NSPropertyListSerialization.h"
#include "foundation/NSString.h"
#include "foundation/PropertyListSink.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <limits>
#include <unordered_map>

namespace {

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Read and written directly: each data value copied once, dates as the format's full-range doubles.

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// Takes a walk's values and keeps none: for values that are checked but not given.
class NothingSink final : public PropertyListSink {
public:
    void scalar(const NSPropertyList&) override {}
    void beginData(std::uint64_t) override {}
    void dataBytes(std::span<const std::uint8_t>) override {}
    void endData() override {}
    void beginArray(std::uint64_t) override {}
    void endArray() override {}
    void beginDictionary(std::uint64_t) override {}
    void key(std::string_view) override {}
    void endDictionary() override {}
    bool wantsDataBytes() const override { return false; }
};

// Objects are read where they stand, through the offset table, so a reader can decode the whole
// list or only the objects asked for; every length and reference is checked against the input
// before it is used, and the guards (depth, cycles, shared objects repeated beyond any real
// list's size) hold for each object as it is read.
class BinaryReader {
    struct Window {
        std::vector<std::uint8_t> bytes;
        std::uint64_t at = 0;
    };

public:
    // With `shareData`, data values read from a source in memory are views of its bytes that keep
    // the source alive, instead of copies.
    explicit BinaryReader(std::shared_ptr<const BinaryPropertyListSource> source, bool shareData = false)
        : source_(std::move(source)), memory_(source_->contiguous()), size_(source_->size())
    {
        if (shareData && !memory_.empty())
            owner_ = source_;
    }

    // Reads the trailer; false, with *error, when it does not describe a sound list.
    bool open(std::string* error)
    {
        error_ = error;
        std::uint8_t trailer[kTrailerSize];
        if (size_ < kBinaryMagic.size() + kTrailerSize)
            return fail(error_, "binary property list too short");
        if (!source_->read(size_ - kTrailerSize, trailer))
            return fail(error_, "binary property list cannot be read");
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t count = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        const std::uint64_t objectsEnd = size_ - kTrailerSize;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top_ >= count ||
            tableOffset_ < kBinaryMagic.size() || tableOffset_ > objectsEnd || count > (objectsEnd - tableOffset_) / offsetSize_)
            return fail(error_, "binary property list has a damaged trailer");
        count_ = count;
        expansionLimit_ = 8 * size_ + 1024;
        return true;
    }

    std::optional<NSPropertyList> read(std::string* error)
    {
        error_ = error;
        cache_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count_, 1 << 20)));
        return object(top_, 0);
    }

    bool walkTop(PropertyListSink& sink, std::string* error)
    {
        error_ = error;
        // The source a walk reads keeps blocks of its own: a small window copies little at
        // each of the many jumps between an object and the offset table.
        windowSize_ = 256;
        return walk(top_, 0, sink);
    }

    // When the top object is an array, its length; its elements are then read by element().
    // nullopt with *error when the top object is damaged, and without when it is no array.
    std::optional<std::uint64_t> openTopArray(std::string* error)
    {
        error_ = error;
        std::uint64_t at = 0;
        std::uint8_t marker = 0;
        if (!locate(top_, at, marker))
            return std::nullopt;
        if (marker >> 4 != 0xA)
            return std::nullopt;
        std::uint64_t n;
        ++at;
        if (!length(at, marker & 0x0F, n) || n > tableOffset_ / refSize_ || !within(at, n * refSize_)) {
            bad("binary property list has a collection outside its bounds");
            return std::nullopt;
        }
        topRefs_ = at;
        reading_.insert(top_); // an element that holds the list itself is a cycle
        return n;
    }

    std::optional<NSPropertyList> element(std::uint64_t index, std::string* error)
    {
        error_ = error;
        std::uint8_t ref[8];
        if (!bytes(topRefs_ + index * refSize_, refSize_, ref, refsWindow_)) {
            bad("binary property list cannot be read");
            return std::nullopt;
        }
        holdingBytes_.clear();
        auto value = object(bigEndian(ref, refSize_), 1);
        if (!value) {
            // What was half read stays unread, so another element can still be read.
            reading_.clear();
            reading_.insert(top_);
        }
        // Kept only while the element was read (so what it shares is read once): an element's
        // artwork would otherwise stay in memory beside what the caller made of it, for as long
        // as the list lives.
        for (std::uint64_t held : holdingBytes_)
            cache_.erase(held);
        holdingBytes_.clear();
        return value;
    }

    // Walks object `index` into `sink`, keeping nothing: a shared object is walked again at each
    // use. The checks are object()'s, the depth checked at every use, and the values walked in
    // all count against the same limit as a decoded value's size written out in full.
    bool walk(std::uint64_t index, int depth, PropertyListSink& sink)
    {
        if (sink.stopped())
            return false;
        if (index >= count_)
            return fail(error_, "binary property list refers to a missing object");
        if (reading_.contains(index))
            return fail(error_, "binary property list refers to itself");
        if (depth > NSPropertyListSerialization::kMaximumDepth)
            return fail(error_, "property list nested too deeply");
        if (++walked_ > expansionLimit_)
            return fail(error_, "binary property list repeats shared objects beyond any real list's size");
        std::uint64_t at = 0;
        std::uint8_t marker = 0;
        if (!locate(index, at, marker))
            return false;
        ++at;
        switch (marker >> 4) {
        case 0x4:
            return walkData(at, marker & 0x0F, sink);
        case 0xA:
        case 0xD: {
            reading_.insert(index);
            const bool walked = (marker >> 4) == 0xA ? walkArray(at, marker & 0x0F, depth, sink) : walkDictionary(at, marker & 0x0F, depth, sink);
            reading_.erase(index);
            return walked;
        }
        default: {
            auto value = decode(index, depth);
            if (!value)
                return false;
            sink.scalar(*value);
            return true;
        }
        }
    }

private:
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

    // Whether bytes [at, at + n) lie within the object area.
    bool within(std::uint64_t at, std::uint64_t n) const { return at <= tableOffset_ && n <= tableOffset_ - at; }

    // Copies bytes [at, at + n) of the input, which the caller has checked lie within it.
    bool bytes(std::uint64_t at, std::uint64_t n, std::uint8_t* out) { return bytes(at, n, out, window_); }
    bool bytes(std::uint64_t at, std::uint64_t n, std::uint8_t* out, Window& window)
    {
        if (n == 0) // an empty string or data has no buffer to copy into
            return true;
        if (!memory_.empty()) {
            std::memcpy(out, memory_.data() + at, static_cast<std::size_t>(n));
            return true;
        }
        if (n > windowSize_ / 4)
            return source_->read(at, std::span(out, static_cast<std::size_t>(n)));
        const std::uint8_t* p = windowed(at, static_cast<std::size_t>(n), window);
        if (!p)
            return false;
        std::memcpy(out, p, static_cast<std::size_t>(n));
        return true;
    }

    // Up to sixteen bytes within the object area, good until the next call; nullptr when they are
    // outside it or cannot be read.
    const std::uint8_t* small(std::uint64_t at, std::size_t n)
    {
        if (!within(at, n))
            return nullptr;
        if (!memory_.empty())
            return memory_.data() + at;
        return windowed(at, n, window_);
    }

    // Bytes [at, at + n) of a source not in memory, through a window read ahead of them: an
    // entry's markers, lengths and references lie close together, and each read of the source
    // has a fixed cost of its own. The offset table and the top array's references have windows
    // of their own, so that going back and forth between them and the objects rereads nothing.
    const std::uint8_t* windowed(std::uint64_t at, std::size_t n, Window& window)
    {
        if (at < window.at || at + n > window.at + window.bytes.size()) {
            window.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(windowSize_, size_ - at)));
            if (window.bytes.size() < n || !source_->read(at, window.bytes)) {
                window.bytes.clear();
                return nullptr;
            }
            window.at = at;
        }
        return window.bytes.data() + (at - window.at);
    }

    // Where object `index` starts, and its marker.
    bool locate(std::uint64_t index, std::uint64_t& at, std::uint8_t& marker)
    {
        std::uint8_t copied[8];
        const std::uint64_t entryAt = tableOffset_ + index * offsetSize_;
        const std::uint8_t* entry = !memory_.empty() ? memory_.data() + entryAt : bytes(entryAt, offsetSize_, copied, tableWindow_) ? copied : nullptr;
        if (!entry)
            return bad("binary property list cannot be read").has_value();
        at = bigEndian(entry, offsetSize_);
        const std::uint8_t* m = at >= kBinaryMagic.size() ? small(at, 1) : nullptr;
        if (!m)
            return bad("binary property list has an object outside its data").has_value();
        marker = *m;
        return true;
    }

    // The length in a marker's low nibble, or the integer object after it when the nibble is 0xF.
    bool length(std::uint64_t& at, std::uint8_t nibble, std::uint64_t& out)
    {
        if (nibble != 0xF) {
            out = nibble;
            return true;
        }
        const std::uint8_t* m = small(at, 1);
        if (!m || (*m & 0xF0) != 0x10 || (*m & 0x0F) > 3)
            return false;
        const std::size_t n = std::size_t(1) << (*m & 0x0F);
        const std::uint8_t* p = small(at + 1, n);
        if (!p)
            return false;
        out = bigEndian(p, n);
        at += 1 + n;
        return true;
    }

    // A run of n bytes of the object area, in memory already or copied into `buffer`.
    const std::uint8_t* run(std::uint64_t at, std::uint64_t n, std::vector<std::uint8_t>& buffer)
    {
        if (!within(at, n))
            return nullptr;
        if (!memory_.empty())
            return memory_.data() + at;
        buffer.resize(static_cast<std::size_t>(std::max<std::uint64_t>(n, 1))); // never null, even for nothing
        return bytes(at, n, buffer.data()) ? buffer.data() : nullptr;
    }

    std::optional<NSPropertyList> object(std::uint64_t index, int depth)
    {
        if (index >= count_)
            return bad("binary property list refers to a missing object");
        if (reading_.contains(index))
            return bad("binary property list refers to itself");
        // Checked at each use, a shared object too: it stands that deep in the value.
        if (depth > NSPropertyListSerialization::kMaximumDepth)
            return bad("property list nested too deeply");
        if (auto done = cache_.find(index); done != cache_.end()) {
            expandedSoFar_ = done->second.expanded;
            bytesSoFar_ = done->second.bytes;
            return done->second.value; // shared storage: a list that repeats an object costs nothing more
        }
        expandedSoFar_ = 1;
        bytesSoFar_ = 0;
        auto value = decode(index, depth);
        if (!value)
            return std::nullopt;
        if (const auto* data = value->dataValue())
            bytesSoFar_ = data->size();
        else if (const std::string* text = value->stringValue())
            bytesSoFar_ = text->size();
        // In memory, only values whose copies share storage are kept for reuse: a string copied
        // out of the cache costs what decoding it again costs, and so does data that is a view
        // already. Read through a source, every value is kept, which saves reading it again.
        if (memory_.empty() || (value->isData() && !owner_) || value->isArray() || value->isDictionary()) {
            cache_.emplace(index, Decoded{*value, expandedSoFar_, bytesSoFar_});
            if (bytesSoFar_ > kKeptBytes)
                holdingBytes_.push_back(index);
        }
        return value;
    }

    // A dictionary key: object `index` as object() would read it, which must be a string.
    std::optional<std::string> key(std::uint64_t index, int depth)
    {
        std::uint64_t at = 0;
        std::uint8_t marker = 0;
        if (!memory_.empty() && index < count_ && depth <= NSPropertyListSerialization::kMaximumDepth && locate(index, at, marker) &&
            (marker >> 4 == 0x5 || marker >> 4 == 0x6))
            return text(marker, at + 1);
        // Through a source keys come from the cache; anything but a string is refused, with its
        // own damage first if it has any.
        auto value = object(index, depth);
        if (value && !value->isString())
            bad("binary property list has a dictionary key that is not a string");
        if (!value || !value->isString())
            return std::nullopt;
        return *value->stringValue();
    }

    // The text of a string object whose marker is at `at` - 1: ASCII, or UTF-16 units.
    std::optional<std::string> text(std::uint8_t marker, std::uint64_t at)
    {
        std::uint64_t n;
        if (marker >> 4 == 0x5) {
            if (!length(at, marker & 0x0F, n) || !within(at, n)) {
                bad("binary property list has a string outside its bounds");
                return std::nullopt;
            }
            std::string ascii(static_cast<std::size_t>(n), '\0');
            if (!bytes(at, n, reinterpret_cast<std::uint8_t*>(ascii.data()))) {
                bad("binary property list cannot be read");
                return std::nullopt;
            }
            if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                bad("binary property list has an ASCII string with other bytes in it");
                return std::nullopt;
            }
            return ascii;
        }
        const std::uint8_t* p = length(at, marker & 0x0F, n) && n <= tableOffset_ / 2 ? run(at, n * 2, buffer_) : nullptr;
        if (!p) {
            bad("binary property list has a string outside its bounds");
            return std::nullopt;
        }
        std::u16string units(static_cast<std::size_t>(n), u'\0');
        for (std::size_t k = 0; k < units.size(); ++k)
            units[k] = static_cast<char16_t>((p[2 * k] << 8) | p[2 * k + 1]);
        return NSString::toGeneralizedUTF8(units);
    }

    std::optional<NSPropertyList> decode(std::uint64_t index, int depth)
    {
        std::uint64_t at = 0;
        std::uint8_t marker = 0;
        if (!locate(index, at, marker))
            return std::nullopt;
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
            const std::uint8_t* p = small(at, n);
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
            const std::uint8_t* p = small(at, n);
            if (!p)
                return bad("binary property list has an object outside its data");
            return NSPropertyList::real(n == 4 ? double(std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(p, 4))))
                                               : std::bit_cast<double>(bigEndian(p, 8)));
        }
        case 0x3: {
            const std::uint8_t* p = marker == 0x33 ? small(at, 8) : nullptr;
            if (!p)
                return bad("binary property list has a damaged date");
            return NSPropertyList::dateWithTimeIntervalSinceReferenceDate(std::bit_cast<double>(bigEndian(p, 8)));
        }
        case 0x4: {
            std::uint64_t n;
            if (!length(at, nibble, n) || !within(at, n))
                return bad("binary property list has data outside its bounds");
            if (owner_)
                return NSPropertyList::data(owner_, memory_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n)));
            if (!memory_.empty())
                return NSPropertyList::data(NSPropertyList::Data(memory_.begin() + static_cast<std::ptrdiff_t>(at),
                                                                 memory_.begin() + static_cast<std::ptrdiff_t>(at + n)));
            NSPropertyList::Data data(static_cast<std::size_t>(n));
            if (!bytes(at, n, data.data()))
                return bad("binary property list cannot be read");
            return NSPropertyList::data(std::move(data));
        }
        case 0x5:
        case 0x6: {
            auto string = text(marker, at);
            if (!string)
                return std::nullopt;
            return NSPropertyList::string(std::move(*string));
        }
        case 0x8:
            return bad("property list holds a keyed-archive reference, which is not a property-list value");
        case 0xA:
        case 0xD: {
            const bool isDictionary = (marker >> 4) == 0xD;
            std::uint64_t n;
            const std::uint64_t refs = isDictionary ? 2 : 1;
            std::vector<std::uint8_t> buffer;
            const std::uint8_t* p = length(at, nibble, n) && n <= tableOffset_ / refSize_ / refs ? run(at, n * refSize_ * refs, buffer) : nullptr;
            if (!p)
                return bad("binary property list has a collection outside its bounds");
            // Marked while its members are read, so that one that leads back to it is a cycle.
            reading_.insert(index);
            if (!isDictionary) {
                NSPropertyList::Array items;
                items.reserve(static_cast<std::size_t>(n));
                std::uint64_t expanded = 1, held = 0;
                for (std::uint64_t k = 0; k < n; ++k) {
                    auto item = object(bigEndian(p + k * refSize_, refSize_), depth + 1);
                    if (!item || !grow(expanded))
                        return std::nullopt;
                    held = std::min(held + bytesSoFar_, kKeptBytes + 1);
                    items.push_back(std::move(*item));
                }
                reading_.erase(index);
                expandedSoFar_ = expanded;
                bytesSoFar_ = held;
                return NSPropertyList::array(std::move(items));
            }
            NSPropertyList::Dictionary entries;
            std::uint64_t expanded = 1, held = 0;
            for (std::uint64_t k = 0; k < n; ++k) {
                auto name = key(bigEndian(p + k * refSize_, refSize_), depth + 1);
                if (!name)
                    return std::nullopt;
                auto item = object(bigEndian(p + (n + k) * refSize_, refSize_), depth + 1);
                if (!item || !grow(expanded))
                    return std::nullopt;
                held = std::min(held + bytesSoFar_ + name->size(), kKeptBytes + 1);
                // Keys come in order from most writers: then each goes in at the end at once.
                entries.insert_or_assign(entries.end(), std::move(*name), std::move(*item));
            }
            reading_.erase(index);
            expandedSoFar_ = expanded;
            bytesSoFar_ = held;
            return NSPropertyList::dictionary(std::move(entries));
        }
        case 0xC:
            return bad("binary property list holds a set, which is not a property-list value");
        default:
            return bad("binary property list has an unknown object");
        }
    }

    bool walkData(std::uint64_t at, std::uint8_t nibble, PropertyListSink& sink)
    {
        std::uint64_t n;
        if (!length(at, nibble, n) || !within(at, n))
            return fail(error_, "binary property list has data outside its bounds");
        sink.beginData(n);
        if (sink.wantsDataBytes()) {
            for (std::uint64_t done = 0; done < n;) {
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kDataPiece, n - done));
                if (!memory_.empty()) {
                    sink.dataBytes(memory_.subspan(static_cast<std::size_t>(at + done), piece));
                } else {
                    dataPiece_.resize(piece);
                    if (!source_->read(at + done, dataPiece_))
                        return fail(error_, "binary property list cannot be read");
                    sink.dataBytes(dataPiece_);
                }
                done += piece;
                if (sink.stopped())
                    return false;
            }
        }
        sink.endData();
        return true;
    }

    bool walkArray(std::uint64_t at, std::uint8_t nibble, int depth, PropertyListSink& sink)
    {
        std::uint64_t n;
        std::vector<std::uint8_t> buffer;
        const std::uint8_t* p = length(at, nibble, n) && n <= tableOffset_ / refSize_ ? run(at, n * refSize_, buffer) : nullptr;
        if (!p)
            return fail(error_, "binary property list has a collection outside its bounds");
        sink.beginArray(n);
        for (std::uint64_t k = 0; k < n; ++k)
            if (!walk(bigEndian(p + k * refSize_, refSize_), depth + 1, sink))
                return false;
        sink.endArray();
        return true;
    }

    // In the order of a decoded dictionary: by key, and of equal keys the last. The values of the
    // others are checked all the same, as a decode reads them too.
    bool walkDictionary(std::uint64_t at, std::uint8_t nibble, int depth, PropertyListSink& sink)
    {
        std::uint64_t n;
        std::vector<std::uint8_t> buffer;
        const std::uint8_t* p = length(at, nibble, n) && n <= tableOffset_ / refSize_ / 2 ? run(at, n * refSize_ * 2, buffer) : nullptr;
        if (!p)
            return fail(error_, "binary property list has a collection outside its bounds");
        struct Entry {
            std::string key;
            std::uint64_t value;
        };
        std::vector<Entry> entries;
        entries.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k) {
            auto name = key(bigEndian(p + k * refSize_, refSize_), depth + 1);
            if (!name)
                return false;
            entries.push_back({std::move(*name), bigEndian(p + (n + k) * refSize_, refSize_)});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        std::uint64_t kept = 0;
        for (std::size_t k = 0; k < entries.size(); ++k)
            kept += k + 1 == entries.size() || entries[k + 1].key != entries[k].key;
        sink.beginDictionary(kept);
        static NothingSink nothing;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const bool superseded = k + 1 < entries.size() && entries[k + 1].key == entries[k].key;
            if (!superseded)
                sink.key(entries[k].key);
            if (!walk(entries[k].value, depth + 1, superseded ? static_cast<PropertyListSink&>(nothing) : sink))
                return false;
        }
        sink.endDictionary();
        return true;
    }

    // Adds the last object's size, as written out in full, to a collection's; false past the limit.
    bool grow(std::uint64_t& expanded)
    {
        expanded += expandedSoFar_;
        if (expanded <= expansionLimit_)
            return true;
        fail(error_, "binary property list repeats shared objects beyond any real list's size");
        return false;
    }

    struct Decoded {
        NSPropertyList value;
        // How many values the object stands for once written out without sharing. Shared objects
        // are read once, but JSON, XML and a new binary copy write them out in full, so a list
        // must not multiply far beyond its own size.
        std::uint64_t expanded;
        // The bytes of data and text it holds (a collection's counted only to just past kKeptBytes).
        std::uint64_t bytes;
    };

    std::shared_ptr<const BinaryPropertyListSource> source_;
    std::span<const std::uint8_t> memory_;
    std::shared_ptr<const void> owner_;
    std::uint64_t size_;
    std::string* error_ = nullptr;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::uint64_t topRefs_ = 0;
    std::unordered_map<std::uint64_t, Decoded> cache_;
    // The collections being read, innermost last: a handful, however large the list.
    class Reading {
    public:
        bool contains(std::uint64_t index) const { return std::find(open_.begin(), open_.end(), index) != open_.end(); }
        void insert(std::uint64_t index) { open_.push_back(index); }
        void erase(std::uint64_t index)
        {
            if (auto it = std::find(open_.rbegin(), open_.rend(), index); it != open_.rend())
                open_.erase(std::next(it).base());
        }
        void clear() { open_.clear(); }

    private:
        std::vector<std::uint64_t> open_;
    } reading_;
    std::uint64_t expandedSoFar_ = 0;
    std::uint64_t bytesSoFar_ = 0;
    // Decoded values holding more bytes than this are kept for one element's read only.
    static constexpr std::uint64_t kKeptBytes = 4096;
    std::vector<std::uint64_t> holdingBytes_;
    std::uint64_t expansionLimit_ = 0;
    static constexpr std::size_t kWindowSize = 4096;
    std::size_t windowSize_ = kWindowSize;
    Window window_;
    Window tableWindow_;
    Window refsWindow_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t walked_ = 0;
    static constexpr std::size_t kDataPiece = 64 * 1024;
    std::vector<std::uint8_t> dataPiece_;
};

// The top array of a list read in place: elements decoded on first use, then kept.
class LazyTopArray final : public LazyPropertyListArray::Elements {
public:
    LazyTopArray(std::unique_ptr<BinaryReader> reader, std::uint64_t size) : reader_(std::move(reader)), size_(static_cast<std::size_t>(size)) {}
    std::size_t size() const override { return size_; }
    std::optional<NSPropertyList> element(std::size_t index, std::string* error) const override
    {
        std::lock_guard lock(mutex_);
        return reader_->element(index, error);
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<BinaryReader> reader_;
    std::size_t size_;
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

bool startsWithSignature(const BinaryPropertyListSource& source, std::string* error)
{
    std::uint8_t magic[kBinaryMagic.size()];
    if (source.size() >= sizeof magic && source.read(0, magic) && BinaryPropertyList::hasSignature(magic))
        return true;
    return fail(error, source.size() == 0 ? "empty, not a binary property list" : "not a binary property list");
}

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
    // A view of the caller's bytes, for the length of this call only.
    class Borrowed final : public BinaryPropertyListSource {
    public:
        explicit Borrowed(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
        std::uint64_t size() const override { return bytes_.size(); }
        bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
        {
            std::memcpy(out.data(), bytes_.data() + offset, out.size());
            return true;
        }
        std::span<const std::uint8_t> contiguous() const override { return bytes_; }

    private:
        std::span<const std::uint8_t> bytes_;
    };
    // The aliasing constructor: a shared_ptr that owns nothing, as the source lives on the stack.
    Borrowed borrowed(data);
    BinaryReader reader(std::shared_ptr<const BinaryPropertyListSource>(std::shared_ptr<void>(), &borrowed));
    if (!reader.open(error))
        return std::nullopt;
    return reader.read(error);
}

std::optional<NSPropertyList> BinaryPropertyList::read(std::shared_ptr<const BinaryPropertyListSource> source, std::string* error)
{
    if (!startsWithSignature(*source, error))
        return std::nullopt;
    BinaryReader reader(std::move(source), true);
    if (!reader.open(error))
        return std::nullopt;
    return reader.read(error);
}

std::optional<LazyPropertyListArray> BinaryPropertyList::readArray(std::shared_ptr<const BinaryPropertyListSource> source,
                                                                   std::string* error)
{
    if (error)
        error->clear();
    if (!startsWithSignature(*source, error))
        return std::nullopt;
    auto reader = std::make_unique<BinaryReader>(std::move(source));
    if (!reader->open(error))
        return std::nullopt;
    auto size = reader->openTopArray(error);
    if (!size)
        return std::nullopt;
    return LazyPropertyListArray(std::make_shared<LazyTopArray>(std::move(reader), *size));
}

namespace {

// A source read through a few blocks kept from earlier reads, for a walk: it goes through the
// list from its start to its end, coming back to the offset table and the shared keys all the
// while, and each read of the store has a cost of its own however few bytes it gives. Reads of a
// block or more go straight through.
class BlockCachedSource final : public BinaryPropertyListSource {
public:
    explicit BlockCachedSource(std::shared_ptr<const BinaryPropertyListSource> source) : source_(std::move(source)) {}
    std::uint64_t size() const override { return source_->size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        if (out.size() >= kBlockSize)
            return source_->read(offset, out);
        while (!out.empty()) {
            const Block* block = blockAt(offset / kBlockSize * kBlockSize);
            if (!block)
                return false;
            const auto from = static_cast<std::size_t>(offset - block->at);
            const std::size_t n = std::min(out.size(), block->bytes.size() - from);
            if (n == 0)
                return false;
            std::memcpy(out.data(), block->bytes.data() + from, n);
            out = out.subspan(n);
            offset += n;
        }
        return true;
    }

private:
    struct Block {
        std::uint64_t at = UINT64_MAX;
        std::vector<std::uint8_t> bytes;
        std::uint64_t used = 0;
    };

    const Block* blockAt(std::uint64_t at) const
    {
        Block* oldest = &blocks_[0];
        for (Block& block : blocks_) {
            if (block.at == at) {
                block.used = ++clock_;
                return &block;
            }
            if (block.used < oldest->used)
                oldest = &block;
        }
        oldest->bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size() - at)));
        oldest->at = UINT64_MAX;
        if (!source_->read(at, oldest->bytes))
            return nullptr;
        oldest->at = at;
        oldest->used = ++clock_;
        return oldest;
    }

    static constexpr std::uint64_t kBlockSize = 64 * 1024;
    std::shared_ptr<const BinaryPropertyListSource> source_;
    mutable std::array<Block, 8> blocks_;
    mutable std::uint64_t clock_ = 0;
};

} // namespace

bool BinaryPropertyList::walk(std::shared_ptr<const BinaryPropertyListSource> source, PropertyListSink& sink, std::string* error)
{
    if (error)
        error->clear();
    std::uint8_t magic[kBinaryMagic.size()];
    if (source->size() < sizeof magic || !source->read(0, magic) || !hasSignature(magic))
        return fail(error, source->size() == 0 ? "empty, not a binary property list" : "not a binary property list");
    if (source->contiguous().empty())
        source = std::make_shared<BlockCachedSource>(std::move(source));
    BinaryReader reader(std::move(source));
    return reader.open(error) && reader.walkTop(sink, error);
}

bool BinaryPropertyListMemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const
{
    if (offset > view_.size() || out.size() > view_.size() - offset)
        return false;
    if (!out.empty())
        std::memcpy(out.data(), view_.data() + offset, out.size());
    return true;
}

std::vector<std::uint8_t> BinaryPropertyList::write(const NSPropertyList& value) { return BinaryWriter().write(value); }
