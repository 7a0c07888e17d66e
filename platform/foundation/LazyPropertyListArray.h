#pragma once

#include "foundation/NSPropertyList.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// An array whose elements are decoded when first asked for, each exactly as a whole decode would
// give it: a list of thousands of entries costs only the entries that are looked at. An element
// that proves damaged when it is read is absent (nullopt) while the others stay readable.
// Copies share the elements and what has been decoded of them.
class LazyPropertyListArray {
public:
    // What stands behind the array: the elements' count, and each element on demand.
    class Elements {
    public:
        virtual ~Elements() = default;
        virtual std::size_t size() const = 0;
        // Element `index` (< size()), or nullopt with *error saying why it cannot be read.
        virtual std::optional<NSPropertyList> element(std::size_t index, std::string* error) const = 0;
    };

    // No elements.
    LazyPropertyListArray();
    // Elements already decoded.
    explicit LazyPropertyListArray(NSPropertyList::Array elements);
    explicit LazyPropertyListArray(std::shared_ptr<const Elements> elements);

    std::size_t size() const { return elements_->size(); }
    bool empty() const { return size() == 0; }
    // Element `index`, or nullopt when it is out of range or damaged (*error then says which).
    std::optional<NSPropertyList> at(std::size_t index, std::string* error = nullptr) const;

private:
    std::shared_ptr<const Elements> elements_;
};
