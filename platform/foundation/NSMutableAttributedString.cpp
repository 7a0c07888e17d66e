/*
 * Creates mutable attributed strings and splices one into another. An edit rebuilds the attribute
 * runs in a fresh list, then changes the text to match, and normalise() runs last, once both
 * agree.
 */
#include "foundation/NSMutableAttributedString.h"

std::shared_ptr<NSMutableAttributedString> NSMutableAttributedString::initWithString(std::u16string text)
{
    return std::make_shared<NSMutableAttributedString>(PassKey<NSMutableAttributedString>{}, std::move(text), NSAttributeDictionary{});
}

std::shared_ptr<NSMutableAttributedString> NSMutableAttributedString::initWithStringAttributes(std::u16string text,
                                                                                                NSAttributeDictionary attributes)
{
    return std::make_shared<NSMutableAttributedString>(PassKey<NSMutableAttributedString>{}, std::move(text), std::move(attributes));
}

bool NSMutableAttributedString::replaceCharactersInRangeWithAttributedString(NSRange range, const NSAttributedString& replacement)
{
    if (!NSRangeFitsLength(range, text_.size()))
        return false;
    const std::uint64_t start = range.location;
    const std::uint64_t end = range.location + range.length;
    const std::uint64_t inserted = replacement.length();

    std::vector<Run> runs;
    // The extra one is for a run that spans the whole replaced range: it is pushed twice, once for
    // each side.
    runs.reserve(runs_.size() + replacement.runs().size() + 1);
    for (const Run& run : runs_) {
        const std::uint64_t runStart = run.range.location;
        const std::uint64_t runEnd = run.range.location + run.range.length;
        if (runStart < start) // the part before the replaced range
            runs.push_back(Run{NSMakeRange(runStart, std::min(runEnd, start) - runStart), run.attributes});
    }
    // The replacement's runs count from its own start, so they are moved up by `start`.
    for (const Run& run : replacement.runs())
        runs.push_back(Run{NSMakeRange(start + run.range.location, run.range.length), run.attributes});
    for (const Run& run : runs_) {
        const std::uint64_t runStart = run.range.location;
        const std::uint64_t runEnd = run.range.location + run.range.length;
        if (runEnd > end) { // the part after, shifted by the change in length
            const std::uint64_t from = std::max(runStart, end);
            // With one run of 10 characters, replacing 4 at location 3 by 2 keeps 0 to 3 before;
            // here `from` is 7, giving location 7 - 7 + 3 + 2 = 5 and length 3. Subtracting `end`
            // first cannot wrap, as `from` is at least `end`.
            runs.push_back(Run{NSMakeRange(from - end + start + inserted, runEnd - from), run.attributes});
        }
    }
    text_.replace(start, range.length, replacement.string());
    runs_ = std::move(runs);
    normalise();
    return true;
}
