/*
 * Puts a bounds check in front of a shared element source, whether its elements are decoded
 * already or on demand. Sources therefore receive only indexes below their size.
 */
#include "foundation/LazyPropertyListArray.h"

namespace {

class DecodedElements final : public LazyPropertyListArray::Elements {
public:
    explicit DecodedElements(NSPropertyList::Array elements) : elements_(std::move(elements)) {}
    std::size_t size() const override { return elements_.size(); }
    std::optional<NSPropertyList> element(std::size_t index, std::string*) const override { return elements_[index]; }

private:
    NSPropertyList::Array elements_;
};

} // namespace

// Wraps an empty array instead of leaving the pointer null, because size() dereferences it
// unchecked.
LazyPropertyListArray::LazyPropertyListArray() : LazyPropertyListArray(NSPropertyList::Array{}) {}

LazyPropertyListArray::LazyPropertyListArray(NSPropertyList::Array elements)
    : elements_(std::make_shared<DecodedElements>(std::move(elements)))
{
}

// The source must not be null.
LazyPropertyListArray::LazyPropertyListArray(std::shared_ptr<const Elements> elements) : elements_(std::move(elements)) {}

std::optional<NSPropertyList> LazyPropertyListArray::at(std::size_t index, std::string* error) const
{
    // An index equal to the size is already out of range, so an empty array refuses index 0.
    if (index >= size()) {
        if (error)
            *error = "no element " + std::to_string(index) + " in an array of " + std::to_string(size());
        return std::nullopt;
    }
    return elements_->element(index, error);
}
