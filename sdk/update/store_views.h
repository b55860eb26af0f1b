#pragma once
// The update screen's header (the application's icon, the newest version's name, the company name
// over a drawn background) and its store-style button (a label and an enabled look that change
// with a short animation; its outline blue while enabled, grey while disabled in the flat look).
// Style 0 is the older grey look, style 1 the flat look.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/main_loop.h"
#include "platform/ui/control.h"
#include "platform/ui/image.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace sdk {

struct RVZStoreButtonData {
    std::string label;
    bool enabled = false;
    bool isEnabled() const { return enabled; }
    bool operator==(const RVZStoreButtonData&) const = default;
};

class RVZStoreButton;
class RVZStoreButtonDelegate {
  public:
    virtual ~RVZStoreButtonDelegate() = default;
    virtual void storeButtonFired(RVZStoreButton& button) = 0;
};

class RVZStoreButton : public ui::Button {
  public:
    static constexpr double kRelabelSeconds = 0.25;
    // `padding`: x from the superview's right edge (counted twice), y from its top.
    RVZStoreButton(ui::Point padding, unsigned long style);
    ~RVZStoreButton() override;
    const char* className() const override { return "RVZStoreButton"; }

    std::weak_ptr<RVZStoreButtonDelegate> buttonDelegate;
    const RVZStoreButtonData& buttonData() const { return data_; }
    void setButtonData(const RVZStoreButtonData& data, bool animated = false);
    void updateButtonAnimated(bool animated);
    ui::Point customPadding() const { return padding_; }
    unsigned long style() const { return style_; }

    // The outline that shows now (colour), following the enabled flag in the flat look.
    ui::Color borderColor() const;
    // Text width + 24, and at least 25 high.
    ui::Size sizeThatFits() const;
    // Fitted size, at the superview's right edge less twice the padding's x, at the padding's y.
    void alignToSuperview();
    void drawContent(cairo_t* cr) override;

  private:
    void animationDidStop(bool finished);
    RVZStoreButtonData data_;
    ui::Point padding_;
    unsigned long style_;
    platform::MainLoop::Token relabel_ = 0;
};

class RVZAppStoreHeader : public ui::View {
  public:
    static constexpr double kIconSide = 72;
    explicit RVZAppStoreHeader(const ui::Rect& frame, unsigned long style = 0);
    const char* className() const override { return "RVZAppStoreHeader"; }

    const std::string& headerText() const { return headerText_; }
    void setHeaderText(const std::string& text);
    const std::string& subHeaderText() const { return subHeaderText_; }
    void setSubHeaderText(const std::string& text);
    // Keeps the icon scaled to fit 72 by 72 at the device's scale with rounded corners (16 in the
    // flat look, 12 otherwise). Giving back the kept picture changes nothing.
    const std::shared_ptr<ui::Image>& iconImage() const { return icon_; }
    void setIconImage(const std::shared_ptr<ui::Image>& image);
    unsigned long style() const { return style_; }
    void setStyle(unsigned long style);

    // Places the two labels (created at the first layout) beside the icon, ending 10 points from
    // the right edge (long names end in "…").
    void layoutSubviews();
    ui::Label* headerLabel() const { return header_.get(); }
    ui::Label* middleLabel() const { return middle_.get(); }
    void drawContent(cairo_t* cr) override;

  private:
    std::string headerText_, subHeaderText_;
    std::shared_ptr<ui::Image> icon_;
    unsigned long style_;
    std::shared_ptr<ui::Label> header_, middle_;
};

}  // namespace sdk
