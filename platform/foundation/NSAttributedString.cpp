/*
 * Builds attributed text as one run over the whole string, and looks up, copies, compares and
 * merges runs. Merging matters to comparison, which looks at the stored runs and not at their
 * effect on each character.
 */
#include "foundation/NSAttributedString.h"

NSAttributedString::NSAttributedString(std::u16string text, NSAttributeDictionary attributes)
    : text_(std::move(text))
{
    // Empty text gets no run at all, so its attributes are dropped.
    if (!text_.empty())
        runs_.push_back(Run{NSMakeRange(0, text_.size()), std::move(attributes)});
}

std::shared_ptr<NSAttributedString> NSAttributedString::initWithString(std::u16string text)
{
    return std::make_shared<NSAttributedString>(PassKey<NSAttributedString>{}, std::move(text), NSAttributeDictionary{});
}

std::shared_ptr<NSAttributedString> NSAttributedString::initWithStringAttributes(std::u16string text, NSAttributeDictionary attributes)
{
    return std::make_shared<NSAttributedString>(PassKey<NSAttributedString>{}, std::move(text), std::move(attributes));
}

NSAttributeDictionary NSAttributedString::attributesAtIndex(std::uint64_t index) const
{
    for (const Run& run : runs_) {
        if (index >= run.range.location && index < run.range.location + run.range.length)
            return run.attributes;
    }
    return {};
}

std::shared_ptr<NSAttributedString> NSAttributedString::copy() const
{
    // Starts empty and then takes over every run; passing the text to the constructor would
    // flatten them into one.
    auto result = std::make_shared<NSAttributedString>(PassKey<NSAttributedString>{}, std::u16string(), NSAttributeDictionary{});
    result->text_ = text_;
    result->runs_ = runs_;
    return result;
}

void NSAttributedString::normalise()
{
    // In place: runs are only ever dropped or merged into the one before.
    std::size_t kept = 0;
    // `kept` counts the finished runs at the front. Lengths 3, 0 and 2 with equal attributes end
    // as one run of 5.
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        Run& run = runs_[i];
        if (run.range.length == 0)
            continue;
        if (kept > 0 && runs_[kept - 1].attributes == run.attributes)
            runs_[kept - 1].range.length += run.range.length;
        else if (kept++ != i)
            runs_[kept - 1] = std::move(run);
    }
    runs_.resize(kept);
}

bool operator==(const NSAttributedString& a, const NSAttributedString& b)
{
    // Equal run counts are established first, since the loop indexes both lists. The same
    // formatting split differently compares unequal.
    if (a.text_ != b.text_ || a.runs_.size() != b.runs_.size())
        return false;
    for (std::size_t i = 0; i < a.runs_.size(); ++i) {
        if (a.runs_[i].range != b.runs_[i].range || a.runs_[i].attributes != b.runs_[i].attributes)
            return false;
    }
    return true;
}
