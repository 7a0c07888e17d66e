/*
 * Loads a JSON interface file and builds view controllers from its scenes on request.
 * storyboardWithData checks only the outer shape of the document; the contents of a scene are
 * checked when it is instantiated. Instantiation creates the controller, builds its view tree
 * recursively while a Scope collects ids and outlets, and connects the outlets last, once the
 * objects they name exist. The helpers report mistakes by throwing LoadError, which the public
 * functions turn into nullptr and a message.
 */
#include "uikit/UIStoryboard.h"

#include "foundation/NSBundle.h"
#include "foundation/NSClassRegistry.h"
#include "foundation/NSCoder.h"
#include "foundation/NSFileReader.h"
#include "foundation/NSKeyValueCoding.h"
#include "uikit/UICollectionView.h"
#include "uikit/UICollectionViewLayout.h"
#include "uikit/UIViewController.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

using json = nlohmann::json;

struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The objects of one scene or one prototype cell, and the outlets to connect once all exist.
struct Scope {
    // A connection still to be made: the object with the id `target` is to be stored under `key`
    // in `source`. The class name is kept for error messages.
    struct Outlet {
        std::shared_ptr<NSObject> source;
        std::string sourceClass;
        std::string key;
        std::string target;
    };
    std::map<std::string, std::shared_ptr<NSObject>, std::less<>> ids;
    std::vector<Outlet> outlets;
    // Counts the whole scope rather than one branch, so a wide tree meets the limit as surely as a
    // deep one.
    std::size_t objects = 0;
};

// Declared ahead because the calls form a circle: build() reaches buildCell() through
// addPrototypes(), and buildCell() calls build().
std::shared_ptr<NSObject> build(const json& object, Scope& scope, int depth);

// The returned reference points into `object`, so it holds only while that JSON value lives
// unchanged.
const std::string& className(const json& object)
{
    auto it = object.find("class");
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw LoadError("an object without a \"class\"");
    return it->get_ref<const std::string&>();
}

// Runs after the tree is complete, so an outlet may name an object that comes later in the file.
void connect(Scope& scope)
{
    for (const auto& outlet : scope.outlets) {
        auto target = scope.ids.find(outlet.target);
        if (target == scope.ids.end())
            throw LoadError("outlet \"" + outlet.key + "\" of " + outlet.sourceClass + " names \"" + outlet.target +
                            "\", which is not an id here");
        // A source without key-value coding and one that refuses the key or the target's type end
        // in the same error.
        auto* coding = dynamic_cast<NSKeyValueCoding*>(outlet.source.get());
        if (!coding || !coding->setValueForKey(target->second, outlet.key))
            throw LoadError(outlet.sourceClass + " has no outlet \"" + outlet.key + "\" that can hold \"" + outlet.target + "\"");
    }
}

// Each cell gets a scope of its own. Its ids therefore cannot clash with those of the surrounding
// scene or of another cell from the same prototype, and its outlets reach only objects inside the
// cell.
std::shared_ptr<UICollectionViewCell> buildCell(const json& prototype)
{
    Scope scope;
    auto cell = std::dynamic_pointer_cast<UICollectionViewCell>(build(prototype, scope, 0));
    if (!cell)
        throw LoadError("prototype cell " + className(prototype) + " is not a collection view cell");
    connect(scope);
    return cell;
}

void addPrototypes(UICollectionView& view, const json& prototypes)
{
    if (!prototypes.is_array())
        throw LoadError("\"prototypeCells\" must be a list");
    for (const auto& prototype : prototypes) {
        if (!prototype.is_object())
            throw LoadError("a prototype cell must be an object");
        auto identifier = prototype.find("reuseIdentifier");
        if (identifier == prototype.end() || !identifier->is_string())
            throw LoadError("prototype cell " + className(prototype) + " has no \"reuseIdentifier\"");
        buildCell(prototype); // fails now, with its reason, rather than at the first dequeue
        // The closure may run long after the storyboard and its document are gone, so it owns a
        // copy of the prototype. Copies of the closure share that one value.
        auto shared = std::make_shared<const json>(prototype);
        view.registerClassForCellWithReuseIdentifier(
            [shared]() -> std::shared_ptr<UICollectionViewCell> {
                // Errors end here as a null cell instead of travelling up through the collection
                // view that asked for one.
                try {
                    return buildCell(*shared);
                } catch (const std::exception&) {
                    return nullptr;
                }
            },
            identifier->get<std::string>());
    }
}

// Makes one object and then everything beneath it, depth first. Outlets are only queued in the
// scope for connect(). On a mistake the exception unwinds the whole recursion, and no partly built
// tree is returned.
std::shared_ptr<NSObject> build(const json& object, Scope& scope, int depth)
{
    if (!object.is_object())
        throw LoadError("an object must be a JSON object");
    // Bounds the recursion, and with it the stack. A scene's root view enters at 1 and a prototype
    // cell at 0; each subview or layout lies one deeper than its parent.
    if (depth > UIStoryboard::kMaximumDepth)
        throw LoadError("objects nested deeper than " + std::to_string(UIStoryboard::kMaximumDepth));
    // Counted before the object is created, so the one that exceeds the limit is not made.
    if (++scope.objects > UIStoryboard::kMaximumObjects)
        throw LoadError("more than " + std::to_string(UIStoryboard::kMaximumObjects) + " objects");
    const std::string& name = className(object);
    if (!NSClassRegistry::contains(name))
        throw LoadError("unknown class " + name);
    auto made = NSClassRegistry::instantiateWithCoder(name, NSCoder(object));
    if (!made)
        throw LoadError("cannot create " + name + " from its description (a key has a wrong value)");

    if (auto id = object.find("id"); id != object.end()) {
        if (!id->is_string() || id->get_ref<const std::string&>().empty())
            throw LoadError("\"id\" of " + name + " must be a non-empty text");
        // emplace() leaves an existing entry alone and reports false, which is how a repeated id
        // is noticed.
        if (!scope.ids.emplace(id->get<std::string>(), made).second)
            throw LoadError("id \"" + id->get<std::string>() + "\" is used twice");
    }
    if (auto outlets = object.find("outlets"); outlets != object.end()) {
        if (!outlets->is_object())
            throw LoadError("\"outlets\" of " + name + " must be an object");
        for (const auto& [key, target] : outlets->items()) {
            if (!target.is_string())
                throw LoadError("outlet \"" + key + "\" of " + name + " must name an id");
            scope.outlets.push_back({made, name, key, target.get<std::string>()});
        }
    }
    // Null for an object that is not a view, such as a layout; "subviews" is then an error even if
    // the list is empty.
    auto view = std::dynamic_pointer_cast<UIView>(made);
    if (auto subviews = object.find("subviews"); subviews != object.end()) {
        if (!view || !subviews->is_array())
            throw LoadError("\"subviews\" of " + name + " must be a list, in a view");
        for (const auto& child : *subviews) {
            auto subview = std::dynamic_pointer_cast<UIView>(build(child, scope, depth + 1));
            if (!subview)
                throw LoadError("a subview of " + name + " is not a view");
            view->addSubview(subview);
        }
    }
    auto collectionView = std::dynamic_pointer_cast<UICollectionView>(made);
    if (auto layout = object.find("collectionViewLayout"); layout != object.end()) {
        if (!collectionView)
            throw LoadError("\"collectionViewLayout\" belongs in a collection view, not in " + name);
        // The layout is built in the same scope as the views, so it can have an id, serve as an
        // outlet's target, and counts towards the object limit.
        auto built = std::dynamic_pointer_cast<UICollectionViewLayout>(build(*layout, scope, depth + 1));
        if (!built)
            throw LoadError("the layout of a collection view is not a collection view layout");
        collectionView->setCollectionViewLayout(built);
    }
    if (auto prototypes = object.find("prototypeCells"); prototypes != object.end()) {
        if (!collectionView)
            throw LoadError("\"prototypeCells\" belong in a collection view, not in " + name);
        addPrototypes(*collectionView, *prototypes);
    }
    return made;
}

bool fail(std::string* error, const std::string& message)
{
    // Callers that do not want the message pass a null pointer.
    if (error)
        *error = message;
    return false;
}

} // namespace

std::shared_ptr<UIStoryboard> UIStoryboard::storyboardWithNameBundle(const std::string& name, const NSBundle& bundle,
                                                                     std::string* error)
{
    auto path = bundle.pathForResourceOfType(name, "storyboard");
    if (!path) {
        fail(error, "no interface file " + name + ".storyboard in " + bundle.bundlePath());
        return nullptr;
    }
    int err = 0;
    auto bytes = NSFileReader::contentsOfPath(*path, kMaximumFileLength, &err);
    if (!bytes) {
        // Exceeding the size cap gets a message of its own, so that the limit can be named; other
        // errors use the system's text.
        fail(error, err == EFBIG ? *path + ": larger than " + std::to_string(kMaximumFileLength) + " bytes"
                                 : "cannot read " + *path + ": " + std::strerror(err));
        return nullptr;
    }
    // Collected separately so that the file's path can be put in front of it.
    std::string reason;
    auto storyboard = storyboardWithData(*bytes, &reason);
    if (!storyboard)
        fail(error, *path + ": " + reason);
    return storyboard;
}

std::shared_ptr<UIStoryboard> UIStoryboard::storyboardWithData(std::span<const std::uint8_t> data, std::string* error)
{
    if (data.size() > kMaximumFileLength) {
        fail(error, "larger than " + std::to_string(kMaximumFileLength) + " bytes");
        return nullptr;
    }
    json document;
    try {
        // The callback bounds nesting while parsing, before a deep document costs anything.
        document = json::parse(data.begin(), data.end(), [](int depth, json::parse_event_t, json&) {
            // This depth counts JSON levels, not interface objects: a subview adds two, its list
            // and itself. build() applies the limit on objects later.
            if (depth > 4 * kMaximumDepth)
                throw LoadError("nested too deeply");
            return true;
        });
    } catch (const std::exception& e) {
        fail(error, std::string("not JSON: ") + e.what());
        return nullptr;
    }
    // The end iterator stands in when the document is not an object. The test below checks
    // is_object() first, so it is not dereferenced.
    auto scenes = document.is_object() ? document.find("scenes") : document.end();
    if (!document.is_object() || scenes == document.end() || !scenes->is_object() || scenes->empty()) {
        fail(error, "no \"scenes\" object");
        return nullptr;
    }
    auto initial = document.find("initialViewController");
    if (initial == document.end() || !initial->is_string() || !scenes->contains(initial->get<std::string>())) {
        fail(error, "\"initialViewController\" does not name a scene");
        return nullptr;
    }
    for (const auto& [name, scene] : scenes->items()) {
        if (!scene.is_object() || !scene.contains("class") || !scene["class"].is_string()) {
            fail(error, "scene \"" + name + "\" names no \"class\"");
            return nullptr;
        }
    }
    // `scenes` and `initial` refer into `document` and must not be used after this move.
    return std::make_shared<UIStoryboard>(PassKey<UIStoryboard>{}, std::move(document));
}

std::shared_ptr<UIViewController> UIStoryboard::instantiateInitialViewController(std::string* error) const
{
    // Read without checks because storyboardWithData has already refused documents where this is
    // not a string naming a scene; the const operator[] needs the key to exist.
    return instantiateViewControllerWithIdentifier(document_["initialViewController"].get<std::string>(), error);
}

std::shared_ptr<UIViewController> UIStoryboard::instantiateViewControllerWithIdentifier(const std::string& identifier,
                                                                                       std::string* error) const
{
    const json& scenes = document_["scenes"];
    auto scene = scenes.find(identifier);
    if (scene == scenes.end()) {
        fail(error, "no scene \"" + identifier + "\"");
        return nullptr;
    }
    try {
        Scope scope;
        const std::string& name = className(*scene);
        if (!NSClassRegistry::contains(name))
            throw LoadError("unknown class " + name);
        auto controller = std::dynamic_pointer_cast<UIViewController>(NSClassRegistry::instantiateWithCoder(name, NSCoder(*scene)));
        // The cast yields null both when creation failed and when the class is something else,
        // hence the two causes in one message.
        if (!controller)
            throw LoadError(name + " is not a view controller, or cannot be created from its description");
        // Entered before the tree is built, so outlets in the views can name the controller by the
        // scene's identifier, and a view using that id is refused as a duplicate.
        scope.ids.emplace(identifier, controller);
        if (auto view = scene->find("view"); view != scene->end()) {
            auto root = std::dynamic_pointer_cast<UIView>(build(*view, scope, 1));
            if (!root)
                throw LoadError("the view of scene \"" + identifier + "\" is not a view");
            controller->setStoryboardView(root);
        }
        connect(scope);
        return controller;
    } catch (const std::exception& e) {
        fail(error, "scene \"" + identifier + "\": " + e.what());
        return nullptr;
    }
}
