#pragma once

#include "foundation/NSDate.h"
#include "foundation/NSRange.h"

#include <optional>
#include <string>
#include <vector>

// What the command line asks of tempo.
struct TempoOptions {
    std::optional<double> countdown;   // --countdown SECONDS
    std::optional<NSDate> countdownTo; // --to DATE
    std::u16string format;             // --format PATTERN (empty: the label's default)
    bool beyond24 = false;             // --beyond-24
    std::optional<std::u16string> templateText; // --template TEXT
    std::optional<NSRange> range;      // --range LOC,LEN
    bool highlight = false;            // --highlight
    bool resetAfterFinish = false;     // --reset-after-finish
    bool stats = false;                // --stats
    bool help = false;
    bool version = false;              // --version

    // Parses argv; on a bad argument returns nullopt and sets `error` to one line.
    static std::optional<TempoOptions> parse(const std::vector<std::string>& args, std::string& error);
    static const char* usage();
};

// "90", "1.5", "1:30" or "1:00:00" as seconds; nullopt when malformed or negative.
std::optional<double> parseDuration(const std::string& text);
// "@SECONDS", "HH:MM[:SS]" (the next such time, local), or "YYYY-MM-DD[T| ]HH:MM[:SS]" with an
// optional "Z" or "+HH:MM" / "-HH:MM" (local time when absent).
std::optional<NSDate> parseDate(const std::string& text, NSDate now);
