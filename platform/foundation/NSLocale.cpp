/*
 * Makes locale objects from identifiers; the current one is built anew from ICU's default locale
 * on every call.
 */
#include "foundation/NSLocale.h"

#include <unicode/locid.h>

std::shared_ptr<NSLocale> NSLocale::localeWithLocaleIdentifier(std::string identifier)
{
    return std::make_shared<NSLocale>(PassKey<NSLocale>{}, std::move(identifier));
}

std::shared_ptr<NSLocale> NSLocale::currentLocale()
{
    return localeWithLocaleIdentifier(icu::Locale::getDefault().getName());
}
