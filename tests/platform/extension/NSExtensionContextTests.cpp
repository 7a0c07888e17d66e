/*
 * Covers which texts become URLs and how an extension context passes a URL on and reports the
 * outcome. A refused text gives a null URL, which the context must answer with failure without
 * asking its opener. The tests read the results straight after each call, so they expect the
 * completion handler to have run by then.
 */
#include "EnvironmentScope.h"
#include "TemporaryFolder.h"
#include "extension/NSExtensionContext.h"
#include "foundation/NSURL.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// The table pins the rules: a scheme starts with a letter and may go on with digits, "+", "-" and
// "."; a "%" needs two hex digits; spaces, line breaks and raw non-ASCII bytes are refused.
// Accepted texts must come back unchanged.
TEST(NSURLTest, TakesAbsoluteURLsOnly)
{
    struct Case {
        const char* text;
        std::optional<std::string> scheme; // nullopt: refused
    };
    const Case cases[] = {
        {"tnVexo://widget/upNextList/", "tnVexo"},
        {"https://example.com/a?b=c%20d#e", "https"},
        {"x-player.v2+app:", "x-player.v2+app"},
        {"mailto:someone@example.com", "mailto"},
        {"", std::nullopt},
        {"widget/upNextList/", std::nullopt},
        {"://no-scheme", std::nullopt},
        {"9lives://x", std::nullopt},
        {"sp ace://x", std::nullopt},
        {"tnVexo://with space", std::nullopt},
        {"tnVexo://bad%zzescape", std::nullopt},
        {"tnVexo://cut%2", std::nullopt},
        {"tnVexo://caf\xc3\xa9", std::nullopt},
        {"tnVexo://line\nbreak", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = NSURL::URLWithString(c.text);
        EXPECT_EQ(url != nullptr, c.scheme.has_value()) << c.text;
        if (url && c.scheme) {
            EXPECT_EQ(url->scheme(), *c.scheme);
            EXPECT_EQ(url->absoluteString(), c.text);
        }
    }
}

TEST(NSExtensionContextTest, HandsTheURLToItsOpenerAndReportsOnce)
{
    std::vector<std::string> asked;
    auto context = NSExtensionContext::initWithURLOpener([&](const NSURL& url, NSExtensionContext::CompletionHandler done) {
        asked.push_back(url.absoluteString());
        done(true);
        done(false); // an opener that reports twice: the handler still hears once
    });
    std::vector<bool> outcomes;
    context->openURLCompletionHandler(NSURL::URLWithString("tnVexo://widget/upNextList/"), [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(asked, std::vector<std::string>{"tnVexo://widget/upNextList/"});
    EXPECT_EQ(outcomes, std::vector<bool>{true});

    context->openURLCompletionHandler(nullptr, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(asked.size(), 1u) << "no URL, nothing asked";
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    // The opener still calls its completion twice here, so this also checks that a null handler is
    // not invoked.
    context->openURLCompletionHandler(NSURL::URLWithString("tnVexo://x"), nullptr); // no handler is fine
    EXPECT_EQ(asked.size(), 2u);
}

TEST(NSExtensionContextTest, TheDesktopReportsFailureForASchemeNobodyHandles)
{
    // An empty desktop: no applications, no configured handlers.
    TemporaryFolder desktop("vexo-desktop");
    // The data and configuration variables all point at the empty folder, so applications
    // installed on the test machine cannot answer for the scheme.
    EnvironmentScope dataHome("XDG_DATA_HOME", desktop.path().string());
    EnvironmentScope dataDirs("XDG_DATA_DIRS", desktop.path().string());
    EnvironmentScope configHome("XDG_CONFIG_HOME", desktop.path().string());
    EnvironmentScope configDirs("XDG_CONFIG_DIRS", desktop.path().string());
    // Starts empty so that a handler that was not called differs from one that reported false.
    std::optional<bool> outcome;
    NSExtensionContext::init()->openURLCompletionHandler(NSURL::URLWithString("tnVexo://widget/upNextList/"),
                                                        [&](bool ok) { outcome = ok; });
    EXPECT_EQ(outcome, false);
}

} // namespace
