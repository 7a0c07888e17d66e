#pragma once

#include "foundation/NSObject.h"
#include "foundation/PassKey.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

class NSBundle;
class UIViewController;

// An interface file: JSON that describes view controllers ("scenes"), the view tree of each, the
// prototype cells of its collection views and the outlets between them.
//
//   {"initialViewController": "main",
//    "scenes": {"main": {"class": "MyController", "view": OBJECT}}}
//
// An OBJECT names its "class" (created by name through initWithCoder: with the object as its
// archive, so the class reads its own keys) and may have an "id", "subviews" (a list of view
// OBJECTs), "outlets" ({"property": "id"}, set once the scene is built; a scene's own name is the
// id of its controller), and for collection views a "collectionViewLayout" OBJECT and
// "prototypeCells" (cell OBJECTs, each with a "reuseIdentifier"; the ids and outlets of a
// prototype stay inside it, and every dequeued cell is built from it afresh).
class UIStoryboard final : public NSObject {
public:
    static constexpr std::size_t kMaximumFileLength = 1u << 20;
    static constexpr int kMaximumDepth = 32;          // nested objects
    static constexpr std::size_t kMaximumObjects = 4096; // objects built for one scene or one cell

    // Reads "name.storyboard" from the bundle; nullptr (and *error) when it is missing or malformed.
    static std::shared_ptr<UIStoryboard> storyboardWithNameBundle(const std::string& name, const NSBundle& bundle,
                                                                  std::string* error = nullptr);
    static std::shared_ptr<UIStoryboard> storyboardWithData(std::span<const std::uint8_t> data, std::string* error = nullptr);

    // Builds the scene's controller and its view tree (the view loads when first asked for);
    // nullptr (and *error) when a class is unknown, an object is malformed or an outlet fails.
    std::shared_ptr<UIViewController> instantiateInitialViewController(std::string* error = nullptr) const;
    std::shared_ptr<UIViewController> instantiateViewControllerWithIdentifier(const std::string& identifier,
                                                                              std::string* error = nullptr) const;

    UIStoryboard(PassKey<UIStoryboard>, nlohmann::json document) : document_(std::move(document)) {}

private:
    nlohmann::json document_;
};
