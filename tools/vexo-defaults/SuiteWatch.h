#pragma once

#include <memory>
#include <optional>
#include <string>

class NSUserDefaults;

// vexo-defaults watch: one JSON line on standard output for each change another program commits
// to the suite, {"key": KEY, "value": VALUE} with the value in the tool's JSON form, or null for a
// key that was removed. Only KEY's changes when one is given.
class SuiteWatch {
public:
    // Runs until SIGINT or SIGTERM (status 0) or until standard output cannot be written (74).
    static int run(const std::shared_ptr<NSUserDefaults>& suite, const std::optional<std::string>& key);
};
