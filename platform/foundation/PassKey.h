#pragma once

// Proof that the caller is T: only T's own members can make one. A class that must be owned by a
// std::shared_ptr from birth takes a PassKey<Self> in its public constructor, so std::make_shared
// can call that constructor on behalf of the static factory, and nobody else can. A class built
// on by others gives its subclasses a protected constructor without the key.
template <class T>
class PassKey {
    friend T;
    PassKey() = default;
};
