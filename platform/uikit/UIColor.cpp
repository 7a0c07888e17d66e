/*
 * Turns the colour text of an interface file into components and picks the set to draw with.
 * decodeForKey passes one hex string, or a light and dark pair, through fromHex; the light colour
 * then carries the dark components with it until resolvedColorWithUserInterfaceStyle chooses
 * between the two.
 */
#include "uikit/UIColor.h"

#include "foundation/NSCoder.h"

std::optional<UIColor> UIColor::fromHex(std::string_view hex)
{
    if ((hex.size() != 7 && hex.size() != 9) || hex[0] != '#')
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Alpha starts at 1, so the form without alpha digits is opaque. In "#ff8000" the green pair
    // gives (8 * 16 + 0) / 255.0, about 0.502.
    double parts[4] = {0, 0, 0, 1};
    for (std::size_t i = 0; i * 2 + 1 < hex.size(); ++i) {
        int hi = nibble(hex[1 + i * 2]);
        int lo = nibble(hex[2 + i * 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        parts[i] = (hi * 16 + lo) / 255.0;
    }
    return UIColor{parts[0], parts[1], parts[2], parts[3]};
}

std::optional<UIColor> UIColor::decodeForKey(const NSCoder& coder, std::string_view key)
{
    const nlohmann::json* value = coder.find(key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return fromHex(value->get<std::string>());
    if (!value->is_object() || value->size() != 2 || !value->contains("light") || !value->contains("dark"))
        return std::nullopt;
    const auto& light = (*value)["light"];
    const auto& dark = (*value)["dark"];
    if (!light.is_string() || !dark.is_string())
        return std::nullopt;
    auto color = fromHex(light.get<std::string>());
    auto darkColor = fromHex(dark.get<std::string>());
    if (!color || !darkColor)
        return std::nullopt;
    color->dark = std::array{darkColor->red, darkColor->green, darkColor->blue, darkColor->alpha};
    return color;
}

UIColor UIColor::resolvedColorWithUserInterfaceStyle(UIUserInterfaceStyle style) const
{
    // Unspecified takes the light components here, so an inherited style has to be worked out
    // before the call.
    if (style == UIUserInterfaceStyle::Dark && dark)
        return UIColor{(*dark)[0], (*dark)[1], (*dark)[2], (*dark)[3]};
    return UIColor{red, green, blue, alpha};
}
