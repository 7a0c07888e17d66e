/*
 * Judges a response body in stages: begin() settles from the headers what is declared, take()
 * gathers the first 16 bytes until identify() can name the real type, and finish() does the same
 * for a shorter body and gives the verdict. Bytes reach the store only through handOn(), which
 * keeps the running total within the real type's limit and needs real_ set first. A refusal
 * latches in refused_, so take() and finish() answer false from then on. The caller runs begin()
 * once, take() for each piece in order, then finish().
 */
#include "push/PushMediaInspector.h"

#include <algorithm>
#include <cstring>

namespace {

// Header values come from the server: shown only as plain, short text.
std::string printable(std::string_view text, std::size_t longest = 80)
{
    // A byte above 0x7e becomes '?' whether char is signed (it is then below 0x20) or unsigned.
    // The cut is marked, so the result has at most longest + 3 characters.
    std::string out;
    for (const char c : text.substr(0, longest))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    if (text.size() > longest)
        out += "...";
    return out;
}

// The names in a comma-separated list, in lower case, without "identity", which changes nothing.
std::vector<std::string> encodingNames(std::string_view list)
{
    std::vector<std::string> names;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string name(PushMediaType::trimmedHeaderValue(list.substr(0, comma)));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        // HTTP treats x-gzip as another name for gzip; folding the two lets it match an offer of
        // "gzip".
        if (name == "x-gzip")
            name = "gzip";
        // Empty pieces are dropped, so "gzip, , br" yields just gzip and br.
        if (!name.empty() && name != "identity")
            names.push_back(std::move(name));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return names;
}

// The size is tested first, so memcmp never reads past the end of a short body.
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic)
{
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Names what a body of no accepted type looks like, where that is plain to see; else empty.
std::string_view whatBytesLookLike(std::span<const std::uint8_t> head)
{
    if (startsWith(head, "\x1f\x8b"))
        return "gzip-compressed data";
    // A UTF-8 byte order mark and leading blanks may come before the first tag, so both are
    // skipped before looking for '<'.
    if (startsWith(head, "\xef\xbb\xbf"))
        head = head.subspan(3);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
        head = head.subspan(1);
    if (!head.empty() && head.front() == '<')
        return "HTML or other markup";
    return {};
}

// Whole division is exact here because the limits are whole multiples of 1 MiB: 10485760 gives "10
// MB".
std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

} // namespace

std::string PushMediaInspector::undecodable(std::string_view contentEncoding, std::string_view detail)
{
    // The decoder's detail may run to 256 characters, while the header value keeps the default cut
    // of 80.
    std::string text = "media sent with Content-Encoding \"" + printable(contentEncoding) + "\" cannot be decoded";
    if (!detail.empty())
        text += ": " + printable(detail, 256);
    return text;
}

// The result is false in every case, so a caller can record the reason and stop with a single
// return statement.
bool PushMediaInspector::refuse(std::string reason)
{
    refused_ = true;
    reason_ = std::move(reason);
    return false;
}

// `bytes` is given when Content-Length told the size beforehand, and left out when the running
// total crossed the limit, since the full size is then unknown.
std::string PushMediaInspector::overLimit(const PushMediaType& type, std::optional<std::uint64_t> bytes) const
{
    std::string text(PushMediaType::nameOfKind(type.kind));
    if (bytes)
        text += " of " + std::to_string(*bytes) + " bytes";
    text += " is over the " + megabytes(type.maximumSize) + " limit";
    if (!encoding_.empty())
        text += " once decoded from " + encoding_;
    return text;
}

bool PushMediaInspector::begin(const Response& response)
{
    begun_ = true;
    // Each encoding of the body must be among those offered. With "gzip, br" offered, "GZIP"
    // passes, while "gzip, zstd" is refused at zstd.
    const std::vector<std::string> offered = encodingNames(response.offeredEncodings);
    for (const std::string& name : encodingNames(response.contentEncoding)) {
        // Only decoders we chose run: others may hold far more memory than the body is worth.
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            return refuse("media sent with Content-Encoding \"" + printable(response.contentEncoding) + "\", which was not asked for");
        encoding_ += (encoding_.empty() ? "" : ", ") + name;
    }
    length_ = response.contentLength;
    bool refusedType = false;
    declared_ = PushMediaType::fromContentType(response.contentType, &refusedType);
    // A Content-Type that names an unaccepted type ends the matter here: neither the extension nor
    // the bytes are consulted.
    if (refusedType)
        return refuse("media of type \"" + printable(response.contentType) + "\" is not accepted");
    if (declared_) {
        declaredBy_ = "Content-Type \"" + printable(response.contentType) + "\"";
    } else if ((declared_ = PushMediaType::fromURLPath(response.urlPath))) {
        declaredBy_ = "the extension \"." + printable(PushMediaType::extensionOfURLPath(response.urlPath)) + "\"";
    }
    // An encoded body's length says nothing of its decoded size.
    if (declared_ && encoding_.empty() && length_ && *length_ > declared_->maximumSize)
        return refuse(overLimit(*declared_, length_));
    return true;
}

bool PushMediaInspector::identify()
{
    // The declared kind settles ambiguous MPEG-4 files: a generic "isom" brand sent as audio/mp4
    // is read as M4A, and would otherwise count as video and clash with its header.
    real_ = declared_ ? PushMediaType::fromBytes(head_, declared_->kind) : PushMediaType::fromBytes(head_);
    if (!declared_) {
        if (!real_) {
            const std::string_view look = whatBytesLookLike(head_);
            return refuse(look.empty() ? "media is of no accepted type" : "media is of no accepted type: its bytes are " + std::string(look));
        }
        kept_ = real_;
    } else {
        const std::string declared = "media declared as " + std::string(PushMediaType::nameOfKind(declared_->kind)) + " by " + declaredBy_;
        if (!real_) {
            const std::string_view look = whatBytesLookLike(head_);
            return refuse(declared + " is " + std::string(look.empty() ? "of no accepted type" : look));
        }
        if (real_->kind != declared_->kind)
            return refuse(declared + " is " + std::string(PushMediaType::nameOfKind(real_->kind)) + " (" + std::string(real_->identifier) + ")");
        // Only the kinds had to agree. JPEG bytes declared as image/png are kept as PNG, while the
        // size limit still comes from real_.
        kept_ = declared_;
    }
    // begin() could weigh the length only against a declared type. Now the real type is known, so
    // an oversized body of undeclared type is refused before any byte is stored.
    if (encoding_.empty() && length_ && *length_ > real_->maximumSize)
        return refuse(overLimit(*real_, length_));
    return true;
}

bool PushMediaInspector::handOn(std::span<const std::uint8_t> bytes, const Store& store)
{
    if (bytes.empty())
        return true;
    // Checked before storing, so a piece that would cross the limit is withheld whole. An image of
    // exactly 10485760 bytes passes; one byte more is refused.
    if (handedOn_ + bytes.size() > real_->maximumSize)
        return refuse(overLimit(*real_, std::nullopt));
    // This skips refuse() so that reason_ stays empty, which tells the caller that its own store
    // stopped the body.
    if (!store(bytes)) {
        refused_ = true;
        return false;
    }
    handedOn_ += bytes.size();
    return true;
}

bool PushMediaInspector::take(std::span<const std::uint8_t> bytes, const Store& store)
{
    if (refused_)
        return false;
    if (!real_) {
        // While real_ is unset, head_ holds fewer than 16 bytes, so the subtraction cannot wrap.
        // Pieces of 10 and 20 bytes go like this: the first is held back, the second gives 6 bytes
        // to complete the head, the 16 are handed on, and then the remaining 14.
        const std::size_t wanted = std::min(bytes.size(), PushMediaType::sniffLength - head_.size());
        head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
        bytes = bytes.subspan(wanted);
        if (head_.size() < PushMediaType::sniffLength)
            return true;
        if (!identify() || !handOn(head_, store))
            return false;
        head_.clear();
    }
    return handOn(bytes, store);
}

bool PushMediaInspector::finish(const Store& store)
{
    if (refused_)
        return false;
    // The whole body was shorter than 16 bytes, so take() never judged it; what is held back must
    // be identified and stored now.
    if (!real_) {
        if (head_.empty())
            return refuse("media is empty");
        if (!identify() || !handOn(head_, store))
            return false;
        head_.clear();
    }
    if (handedOn_ == 0)
        return refuse("media is empty");
    return true;
}
