#include "foundation/NSAttributedString.h"
#include "foundation/NSRunLoop.h"
#include "foundation/PassKey.h"

#include <string>
#include <type_traits>

// Checked when this file compiles: only the class itself can make its key, so the public
// constructor that std::make_shared needs is no way around the factory, and the constructor a
// subclass builds on is closed to everyone else.
static_assert(!std::is_default_constructible_v<PassKey<NSRunLoop>>);
static_assert(std::is_copy_constructible_v<PassKey<NSRunLoop>>, "std::make_shared passes the key on");
static_assert(!std::is_constructible_v<NSRunLoop, PassKey<NSAttributedString>>, "one class's key opens no other");
static_assert(!std::is_constructible_v<NSAttributedString, std::u16string, NSAttributeDictionary>);
