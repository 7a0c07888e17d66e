/*
 * Loads storyboards written as JSON text and checks what they build: a controller, its view tree,
 * the outlets between them and the cells made from prototypes. Work happens in two stages, and the
 * tests keep them apart: parsing checks the file's outline, while instantiating looks up classes
 * and reports faults inside the scene. The controller and the cell defined here are registered by
 * name so that the text can refer to them. Failures are told by an empty result and a message in
 * the caller's string.
 */
#include "foundation/NSClassRegistry.h"
#include "uikit/UICollectionView.h"
#include "uikit/UICollectionViewFlowLayout.h"
#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIStoryboard.h"
#include "uikit/UIViewController.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands at both ends of the test scene: it owns the view, and as data source and delegate it is
// the target of the collection view's outlets.
class StoryboardTestController final : public UIViewController, public UICollectionViewDataSource, public UICollectionViewDelegate {
public:
    explicit StoryboardTestController(PassKey<StoryboardTestController>) : UIViewController(std::nullopt, nullptr) {}
    static std::shared_ptr<StoryboardTestController> initWithCoder(const NSCoder&)
    {
        return std::make_shared<StoryboardTestController>(PassKey<StoryboardTestController>{});
    }
    std::int64_t collectionViewNumberOfItemsInSection(UICollectionView&, std::int64_t) override { return 2; }
    std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& view, const NSIndexPath& ip) override
    {
        // Nothing registers "Tile" in code, so the cell has to come from the storyboard's
        // prototype.
        return view.dequeueReusableCellWithReuseIdentifierForIndexPath("Tile", ip);
    }
    // Counts the loads, to prove that asking for the view again does not load it twice.
    void viewDidLoad() override { ++loads; }
    int loads = 0;
};

class StoryboardTestCell final : public UICollectionViewCell, public NSKeyValueCoding {
public:
    explicit StoryboardTestCell(PassKey<StoryboardTestCell>) : UICollectionViewCell(CGRectZero) {}
    static std::shared_ptr<StoryboardTestCell> initWithCoder(const NSCoder&)
    {
        return std::make_shared<StoryboardTestCell>(PassKey<StoryboardTestCell>{});
    }
    // The storyboard connects an outlet through this call. False, for an unknown key or a value
    // that is not a label, means that the outlet was not taken.
    bool setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key) override
    {
        if (key != "caption")
            return false;
        auto label = std::dynamic_pointer_cast<UILabel>(value);
        if (!label)
            return false;
        caption = label;
        return true;
    }
    // Weak, because the label is already kept by the cell as its subview; this only points to it.
    std::weak_ptr<UILabel> caption;
};

// Classes are found by the names in the JSON. Without these lines both would be reported as
// unknown.
NS_REGISTER_CLASS(StoryboardTestController);
NS_REGISTER_CLASS(StoryboardTestCell);

std::shared_ptr<UIStoryboard> parse(const std::string& text, std::string* error = nullptr)
{
    // Views the string's bytes without copying them; the cast is needed because the span is of
    // unsigned bytes.
    return UIStoryboard::storyboardWithData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error);
}

// The scene's name "main" doubles as the id of its controller, which is how the list's outlets
// reach it. The prototype's outlet names the label inside the same prototype.
const char* const kGood = R"({
  "initialViewController": "main",
  "scenes": {"main": {"class": "StoryboardTestController", "view": {
    "class": "UIView", "frame": [0, 0, 200, 100], "subviews": [
      {"class": "UICollectionView", "id": "list", "frame": [0, 0, 200, 100],
       "collectionViewLayout": {"class": "UICollectionViewFlowLayout", "scrollDirection": "horizontal", "itemSize": [40, 60]},
       "outlets": {"dataSource": "main", "delegate": "main"},
       "prototypeCells": [{"class": "StoryboardTestCell", "reuseIdentifier": "Tile", "frame": [0, 0, 40, 60], "subviews": [
         {"class": "UILabel", "id": "caption", "frame": [0, 40, 40, 20], "text": "hi"}],
         "outlets": {"caption": "caption"}}]}]}}}
})";

TEST(UIStoryboardTest, BuildsTheSceneConnectsOutletsAndMakesCellsFromPrototypes)
{
    std::string error;
    auto storyboard = parse(kGood, &error);
    ASSERT_TRUE(storyboard) << error;
    auto controller = std::dynamic_pointer_cast<StoryboardTestController>(storyboard->instantiateInitialViewController(&error));
    ASSERT_TRUE(controller) << error;
    // Instantiating builds the controller alone; the first call of view() makes the view and runs
    // viewDidLoad.
    EXPECT_FALSE(controller->isViewLoaded());
    const auto& view = controller->view();
    EXPECT_EQ(controller->loads, 1);
    controller->view();
    EXPECT_EQ(controller->loads, 1) << "the view loads once";
    ASSERT_EQ(view->subviews().size(), 1u);
    auto list = std::dynamic_pointer_cast<UICollectionView>(view->subviews()[0]);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->dataSource(), std::dynamic_pointer_cast<UICollectionViewDataSource>(controller));
    EXPECT_EQ(list->delegate(), std::dynamic_pointer_cast<UICollectionViewDelegate>(controller));
    auto flow = std::dynamic_pointer_cast<UICollectionViewFlowLayout>(list->collectionViewLayout());
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->scrollDirection(), UICollectionViewScrollDirection::Horizontal);

    // The layout pass asks the controller for its two items. At 40 points wide both fit into 200,
    // so both get cells.
    list->layoutIfNeeded();
    auto cells = list->visibleCells();
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_NE(cells[0], cells[1]);
    for (const auto& cell : cells) {
        auto tile = std::dynamic_pointer_cast<StoryboardTestCell>(cell);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->reuseIdentifier(), "Tile");
        auto caption = tile->caption.lock();
        ASSERT_TRUE(caption) << "each cell's outlet points into that cell";
        // A label shared between cells, or left in the prototype, would have another superview.
        EXPECT_EQ(caption->superview(), cell);
    }
}

TEST(UIStoryboardTest, RejectsBadFilesWithAReason)
{
    // Wraps one view's JSON in the smallest file around it, so a case shows just the part that is
    // wrong.
    auto scene = [](const std::string& view) {
        return R"({"initialViewController": "main", "scenes": {"main": {"class": "StoryboardTestController", "view": )" + view + "}}}";
    };
    std::string deep = R"({"class": "UIView"})";
    // Wraps the view 40 times, giving 41 levels: shallow enough to parse as JSON, but over the
    // limit for nested views.
    for (int i = 0; i < 40; ++i)
        deep = R"({"class": "UIView", "subviews": [)" + deep + "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* reason; // a part of the message
    };
    // Faults in the file's outline, which parsing must already refuse.
    const Case atLoad[] = {
        {"not JSON", "{scenes", "not JSON"},
        {"no scenes", R"({"initialViewController": "x"})", "scenes"},
        {"initial names no scene", R"({"initialViewController": "x", "scenes": {"y": {"class": "UIViewController"}}})", "initialViewController"},
        {"scene without class", R"({"initialViewController": "y", "scenes": {"y": {}}})", "class"},
        {"nested JSON too deep", std::string(200, '[') + std::string(200, ']'), "not JSON"},
    };
    for (const auto& c : atLoad) {
        std::string error;
        EXPECT_FALSE(parse(c.text, &error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    // These files parse, and the fault comes out only when the scene is built. A file belongs in
    // this table if storyboardWithData accepts it.
    const Case atInstantiate[] = {
        {"unknown class", scene(R"({"class": "NoSuchView"})"), "unknown class NoSuchView"},
        {"a controller that is not one", R"({"initialViewController": "m", "scenes": {"m": {"class": "UIView"}}})", "not a view controller"},
        {"wrong-typed key", scene(R"({"class": "UIView", "frame": "wide"})"), "wrong value"},
        {"outlet to nothing", scene(R"({"class": "UICollectionView", "outlets": {"dataSource": "nobody"}})"), "not an id"},
        {"outlet of the wrong class", scene(R"({"class": "UICollectionView", "id": "v", "outlets": {"dataSource": "v"}})"),
         "no outlet \"dataSource\""},
        {"unknown outlet", scene(R"({"class": "UICollectionView", "outlets": {"colour": "main"}})"), "no outlet \"colour\""},
        {"id twice", scene(R"({"class": "UIView", "id": "a", "subviews": [{"class": "UIView", "id": "a"}]})"), "used twice"},
        {"subviews of a non-view", scene(R"({"class": "UIView", "subviews": [{"class": "UICollectionViewFlowLayout"}]})"), "not a view"},
        {"prototype without identifier", scene(R"({"class": "UICollectionView", "prototypeCells": [{"class": "StoryboardTestCell"}]})"),
         "reuseIdentifier"},
        {"prototype that is not a cell", scene(R"({"class": "UICollectionView", "prototypeCells": [{"class": "UIView", "reuseIdentifier": "x"}]})"),
         "not a collection view cell"},
        {"prototype outlet leaving the cell",
         scene(R"({"class": "UICollectionView", "prototypeCells": [{"class": "StoryboardTestCell", "reuseIdentifier": "x", "outlets": {"caption": "main"}}]})"),
         "not an id"},
        {"layout in a plain view", scene(R"({"class": "UIView", "collectionViewLayout": {"class": "UICollectionViewFlowLayout"}})"),
         "belongs in a collection view"},
        {"views nested too deep", scene(deep), "nested deeper"},
    };
    for (const auto& c : atInstantiate) {
        std::string error;
        auto storyboard = parse(c.text, &error);
        // Makes sure that the refusal below comes from instantiating and not from parsing.
        ASSERT_TRUE(storyboard) << c.name << ": " << error;
        EXPECT_FALSE(storyboard->instantiateInitialViewController(&error)) << c.name;
        // Looks for a part of the message, so its wording can change around the words in the
        // table.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST(UIStoryboardTest, RefusesFilesOverItsSizeCap)
{
    std::string text = kGood;
    // Spaces after the closing brace are still valid JSON, so the length is the only thing wrong.
    // The padding alone fills the cap, and kGood takes the text over it.
    text += std::string(UIStoryboard::kMaximumFileLength, ' ');
    std::string error;
    EXPECT_FALSE(parse(text, &error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

} // namespace
