#pragma once

#include <string>
#include <string_view>

// Which media URLs a notification may make the extension fetch: https anywhere; plain http only to
// a loopback address, and only when the process allows it (VEXO_ALLOW_LOOPBACK_HTTP=1, for tests
// and demos); no other scheme, and never a local file. Every redirect target is checked the same way.
class PushURLPolicy {
public:
    explicit PushURLPolicy(bool allowLoopbackHTTP) : allowLoopbackHTTP_(allowLoopbackHTTP) {}
    // Reads VEXO_ALLOW_LOOPBACK_HTTP from the environment.
    static PushURLPolicy fromEnvironment();

    // True when `url` may be fetched; otherwise false with *reason set.
    bool permits(std::string_view url, std::string* reason = nullptr) const;
    // After the connection is made: a plain-http URL must really have reached a loopback address.
    bool permitsConnection(std::string_view url, std::string_view peerAddress) const;

    static bool isLoopbackAddress(std::string_view address);
    bool allowsLoopbackHTTP() const { return allowLoopbackHTTP_; }

private:
    bool allowLoopbackHTTP_;
};
