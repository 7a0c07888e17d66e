#pragma once

#include "foundation/NSKeyValueCoding.h"
#include "foundation/NSObject.h"
#include "foundation/PassKey.h"
#include "uikit/UIView.h"

#include <memory>
#include <optional>
#include <string>

class NSBundle;
class NSCoder;
class NSExtensionContext;

// Owns one view tree, loaded on first use of view(): loadView() makes it, then viewDidLoad() runs.
class UIViewController : public NSObject, public NSKeyValueCoding {
public:
    static std::shared_ptr<UIViewController> init() { return initWithNibNameBundle(std::nullopt, nullptr); }
    static std::shared_ptr<UIViewController> initWithNibNameBundle(std::optional<std::string> nibName,
                                                                   std::shared_ptr<NSBundle> bundle);
    static std::shared_ptr<UIViewController> initWithCoder(const NSCoder& coder);

    // Loads the view first if need be.
    const std::shared_ptr<UIView>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<UIView> view) { view_ = std::move(view); }

    // The view the interface file built for this controller; it becomes view() when first asked for.
    void setStoryboardView(std::shared_ptr<UIView> view) { storyboardView_ = std::move(view); }

    // Present only while the controller runs inside an extension.
    const std::shared_ptr<NSExtensionContext>& extensionContext() const { return extensionContext_; }
    // Set by the extension host.
    void setExtensionContext(std::shared_ptr<NSExtensionContext> context) { extensionContext_ = std::move(context); }

    const std::optional<std::string>& nibName() const { return nibName_; }
    const std::shared_ptr<NSBundle>& nibBundle() const { return nibBundle_; }

    // Makes the view: the one from the interface file, else an empty view.
    virtual void loadView();
    // Called once, after the view loaded; the base does nothing.
    virtual void viewDidLoad() {}

    // Outlet: "view".
    bool setValueForKey(const std::shared_ptr<NSObject>& value, std::string_view key) override;

    UIViewController(PassKey<UIViewController>, std::optional<std::string> nibName, std::shared_ptr<NSBundle> bundle)
        : UIViewController(std::move(nibName), std::move(bundle)) {}

protected:
    UIViewController(std::optional<std::string> nibName, std::shared_ptr<NSBundle> bundle)
        : nibName_(std::move(nibName)), nibBundle_(std::move(bundle)) {}

private:
    std::shared_ptr<UIView> view_;
    std::shared_ptr<UIView> storyboardView_;
    std::shared_ptr<NSExtensionContext> extensionContext_;
    std::optional<std::string> nibName_;
    std::shared_ptr<NSBundle> nibBundle_;
};
