#pragma once

#include <memory>

class PushContentCompleter;

// The push-messaging client's entry point.
class PushMessaging {
public:
    // The process's content completer, created on first use with the default private folder.
    static std::shared_ptr<PushContentCompleter> contentCompleter();

    // Makes contentCompleter() give `completer` (nullptr included) until resetContentCompleter().
    static void setContentCompleter(std::shared_ptr<PushContentCompleter> completer);
    static void resetContentCompleter();
};
