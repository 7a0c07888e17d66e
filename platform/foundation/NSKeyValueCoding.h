#pragma once

#include "foundation/NSObject.h"

#include <memory>
#include <string_view>

// Setting an object's property by its name, which is how the interface-file loader connects
// outlets. A class that has outlets adopts this and names them.
class NSKeyValueCoding {
public:
    virtual ~NSKeyValueCoding() = default;
    // Sets the property `key` to `value`; false when there is no such property or the value is
    // of a class it cannot hold (nothing is changed then).
    virtual bool setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key) = 0;
};
