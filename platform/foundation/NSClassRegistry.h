#pragma once

#include "foundation/NSObject.h"

#include <functional>
#include <memory>
#include <string>

class NSCoder;

// Classes created by name, as bundles name them in Info.plist and interface files.
class NSClassRegistry {
public:
    using Factory = std::function<std::shared_ptr<NSObject>()>;
    using CoderFactory = std::function<std::shared_ptr<NSObject>(const NSCoder&)>;

    static void registerClass(const std::string& name, Factory plain, CoderFactory withCoder);
    // nullptr when the name is unknown, the class has no such initialiser, or it failed.
    static std::shared_ptr<NSObject> instantiate(const std::string& name);
    static std::shared_ptr<NSObject> instantiateWithCoder(const std::string& name, const NSCoder& coder);
    static bool contains(const std::string& name);
};

// Registers a class when its translation unit is loaded.
struct NSClassRegistration {
    NSClassRegistration(const std::string& name, NSClassRegistry::Factory plain, NSClassRegistry::CoderFactory withCoder)
    {
        NSClassRegistry::registerClass(name, std::move(plain), std::move(withCoder));
    }
};
