#pragma once
// HTML pages laid out by litehtml and drawn with Cairo and Pango: HtmlDocument (a page at a width,
// its height, drawing, the link under a point) and HtmlView (a view showing one). Only the HTML
// given is shown: nothing is fetched (no style sheets, no pictures: they take no room), and no
// script ever runs. Our own master style sheet gives the elements a browser's default look.
#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/view.h"

namespace ui {

class HtmlDocument {
  public:
    HtmlDocument();
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Parses the page (UTF-8; malformed markup is repaired the way browsers do).
    void load(const std::string& html);
    bool isLoaded() const;
    // Lays the page out for `width` points; gives the page's height (0 without a page).
    int layout(int width);
    int height() const;
    int width() const;
    // Draws the laid-out page with its top-left corner at (x, y); `clip` limits the work.
    void draw(cairo_t* cr, double x, double y, const Rect& clip) const;
    // The href of the link a tap at `p` (page coordinates) would follow, if any.
    std::optional<std::string> linkAt(Point p);

    // The style sheet the page's own styles build on.
    static const char* masterStyleSheet();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class HtmlView : public View {
  public:
    HtmlView();
    explicit HtmlView(const Rect& frame);
    ~HtmlView() override;
    const char* className() const override { return "HtmlView"; }

    // Loads the page and lays it out at the view's width; `loaded` runs afterwards.
    void loadHTMLString(const std::string& html);
    const std::string& html() const { return html_; }
    // The laid-out page's height at the view's width (0 before a load).
    double contentHeight() const;
    // How far the laid-out page reaches to the right (more than the view's width when something is
    // too wide for it; 0 before a load).
    double contentWidth() const;
    // The page's size when laid out at the view's width (the width, the content height).
    Size sizeThatFits() const;

    // Runs after each finished load.
    std::function<void()> loaded;
    // Asked on a tapped link with its href: true lets the view follow it (it never does: a page
    // shows only what it was given), false refuses. Without a handler taps do nothing.
    std::function<bool(const std::string& href)> linkTapped;

    void drawContent(cairo_t* cr) override;
    void touchesBegan(Point p) override;
    void touchesEnded(Point p) override;
    bool takesTapsInTables() const override { return true; }

    // Re-lays the page out when the width changes.
    void layoutForCurrentWidth();

  protected:
    void describe(platform::ValueMap& out) const override;

  private:
    std::string html_;
    std::unique_ptr<HtmlDocument> doc_;
    int laidOutWidth_ = -1;
    std::optional<std::string> pressedLink_;
};

}  // namespace ui
