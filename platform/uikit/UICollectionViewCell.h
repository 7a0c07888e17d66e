#pragma once

#include "foundation/PassKey.h"
#include "uikit/UIView.h"

#include <memory>
#include <string>

// One item's view in a collection view. Cells are reused: a cell scrolled away, or left over
// from an earlier layout, goes back to the queue of its reuse identifier and is handed out again.
class UICollectionViewCell : public UIView {
public:
    static std::shared_ptr<UICollectionViewCell> initWithFrame(CGRect frame);
    // Also reads "reuseIdentifier".
    static std::shared_ptr<UICollectionViewCell> initWithCoder(const NSCoder& coder);

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    void setReuseIdentifier(std::string identifier) { reuseIdentifier_ = std::move(identifier); }
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected) { selected_ = selected; }

    // Called just before the cell is handed out again; the base clears the selection.
    virtual void prepareForReuse() { selected_ = false; }

    UICollectionViewCell(PassKey<UICollectionViewCell>, CGRect frame) : UIView(frame) {}

protected:
    explicit UICollectionViewCell(CGRect frame) : UIView(frame) {}
    bool decodeFromCoder(const NSCoder& coder);

private:
    std::string reuseIdentifier_;
    bool selected_ = false;
};
