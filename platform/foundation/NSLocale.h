#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <memory>
#include <string>

// A locale, named by its identifier ("en_GB", "de_DE@calendar=buddhist", ...). Any identifier is
// accepted, as on the phone: an unknown one falls back to the root locale's data when used.
class NSLocale final : public NSObject {
public:
    static std::shared_ptr<NSLocale> localeWithLocaleIdentifier(std::string identifier);
    // The user's locale, from the process environment (LC_ALL, LC_TIME, LANG).
    static std::shared_ptr<NSLocale> currentLocale();

    const std::string& localeIdentifier() const { return identifier_; }

    NSLocale(PassKey<NSLocale>, std::string identifier) : identifier_(std::move(identifier)) {}

private:
    std::string identifier_;
};
