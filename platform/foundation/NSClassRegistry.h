#pragma once

#include "foundation/NSObject.h"

#include <concepts>
#include <functional>
#include <memory>
#include <string>

class NSCoder;

// Classes created by name, as bundles name them in Info.plist and interface files. A class is
// registered one way only, with NS_REGISTER_CLASS below.
class NSClassRegistry {
public:
    using Factory = std::function<std::shared_ptr<NSObject>()>;
    using CoderFactory = std::function<std::shared_ptr<NSObject>(const NSCoder&)>;

    // nullptr when the name is unknown, the class has no such initialiser, or it failed.
    static std::shared_ptr<NSObject> instantiate(const std::string& name);
    static std::shared_ptr<NSObject> instantiateWithCoder(const std::string& name, const NSCoder& coder);
    static bool contains(const std::string& name);

private:
    template <class T>
    friend class NSClassRegistration;
    static void registerClass(const std::string& name, Factory plain, CoderFactory withCoder);
};

// Registers T under `name` with the initialisers it has: `T::init()` for instantiate(),
// `T::initWithCoder(const NSCoder&)` for instantiateWithCoder(). Only initialisers that make a T
// count, so a base class's, which T may inherit, never stands in for T's own.
template <class T>
class NSClassRegistration {
public:
    explicit NSClassRegistration(const std::string& name)
    {
        constexpr bool plain = requires {
            { T::init() } -> std::convertible_to<std::shared_ptr<T>>;
        };
        constexpr bool withCoder = requires(const NSCoder& coder) {
            { T::initWithCoder(coder) } -> std::convertible_to<std::shared_ptr<T>>;
        };
        static_assert(plain || withCoder, "a class created by name needs init() or initWithCoder(const NSCoder&)");
        NSClassRegistry::Factory makePlain;
        NSClassRegistry::CoderFactory makeWithCoder;
        if constexpr (plain)
            makePlain = []() -> std::shared_ptr<NSObject> { return T::init(); };
        if constexpr (withCoder)
            makeWithCoder = [](const NSCoder& coder) -> std::shared_ptr<NSObject> { return T::initWithCoder(coder); };
        NSClassRegistry::registerClass(name, std::move(makePlain), std::move(makeWithCoder));
    }
};

// Registers CLASS under its own name when the translation unit is loaded. Written at namespace
// scope in a file that is linked whole (a shared library, an executable or an object library).
#define NS_REGISTER_CLASS(CLASS) [[maybe_unused]] static const NSClassRegistration<CLASS> nsClassRegistrationOf##CLASS{#CLASS}
