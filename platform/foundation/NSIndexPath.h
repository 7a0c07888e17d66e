#pragma once

#include <compare>
#include <cstdint>

// The position of an item in a sectioned list: a small value, ordered by section, then item.
class NSIndexPath {
public:
    constexpr NSIndexPath() = default;
    static constexpr NSIndexPath indexPathForItemInSection(std::int64_t item, std::int64_t section)
    {
        return NSIndexPath(item, section);
    }
    static constexpr NSIndexPath indexPathForRowInSection(std::int64_t row, std::int64_t section)
    {
        return NSIndexPath(row, section);
    }

    constexpr std::int64_t section() const { return section_; }
    constexpr std::int64_t item() const { return item_; }
    // The same position under the name table views use.
    constexpr std::int64_t row() const { return item_; }

    constexpr auto operator<=>(const NSIndexPath&) const = default;

private:
    constexpr NSIndexPath(std::int64_t item, std::int64_t section) : section_(section), item_(item) {}
    std::int64_t section_ = 0; // first, so the ordering is section-major
    std::int64_t item_ = 0;
};
