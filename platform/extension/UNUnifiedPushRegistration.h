#pragma once

#include <optional>
#include <string>

// What a connector keeps between runs so that a restart keeps its registration: the token it
// registered with, the distributor it registered with and the endpoint that distributor gave.
// Kept as a small JSON file that only its owner may read (0600, in a 0700 folder), written whole.
struct UNUnifiedPushRegistration {
    std::string token;
    std::string distributor; // the distributor's bus name, "org.unifiedpush.Distributor...."
    std::string endpoint;    // empty until the distributor has sent one

    // $XDG_DATA_HOME (else ~/.local/share) / vexo / the bundle identifier / UnifiedPush.json: the
    // extension's private folder, outside the cache so that clearing caches keeps the registration.
    static std::string defaultPath(const std::string& bundleIdentifier);
    // A new random token: 32 lower-case hex digits.
    static std::string freshToken();

    // The registration kept at `path`; nullopt with an empty *error when there is none yet, and
    // nullopt with *error set to one line when the file cannot be read or is not one.
    static std::optional<UNUnifiedPushRegistration> registrationAtPath(const std::string& path, std::string* error = nullptr);
    // Writes the registration whole (creating the folder, 0700), replacing what was there.
    bool writeToPath(const std::string& path, std::string* error = nullptr) const;

    friend bool operator==(const UNUnifiedPushRegistration&, const UNUnifiedPushRegistration&) = default;
};
