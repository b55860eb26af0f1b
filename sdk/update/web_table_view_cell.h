#pragma once
// The release-notes cell of the update screen: one version's HTML shown inside a fixed page, laid
// out at the cell's width; its measured size is published under "webViewSize" for the table's row
// height. Tapped links leave the application through the opener (http, https and mailto only);
// the page never follows a link itself and never runs a script.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/html_view.h"
#include "platform/ui/table_view.h"
#include "sdk/core/observable.h"
#include "sdk/update/update_services.h"

namespace sdk {

inline constexpr const char* kRVZWebCellKeyWebViewSize = "webViewSize";

// How a page asks to go somewhere: a tapped link, or the page's own load and anything else.
enum class RVZWebNavigationType {
    LinkClicked = 0,
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
    Other = 5,
};

// The release-notes page for a width (points, shown as a whole number) and an HTML fragment.
std::string rvz_releaseNotesPage(double width, const std::string& content);

class RVZWebTableViewCell : public ui::TableViewCell, public RVZObservable {
  public:
    explicit RVZWebTableViewCell(ui::TableViewCellStyle style = ui::TableViewCellStyle::Default,
                                 std::string reuseIdentifier = {});
    ~RVZWebTableViewCell() override;
    const char* className() const override { return "RVZWebTableViewCell"; }

    const std::optional<std::string>& webViewContent() const { return content_; }
    void setWebViewContent(std::optional<std::string> content);
    ui::Size webViewSize() const { return size_; }
    const ui::Color& cellBackgroundColor() const { return background_; }
    void setCellBackgroundColor(const ui::Color& c) { background_ = c; }
    // The page's view (nullptr until there is content to show, and after removal).
    ui::HtmlView* webView() const { return webView_.get(); }
    // How many times the page has been loaded (a changed frame loads it again).
    int loadCount() const { return loads_; }

    // Where tapped links go (the desktop's link handler unless set).
    void setOpener(RVZURLOpener opener) { opener_ = std::move(opener); }
    // Where the alert goes that names a link nothing could open (the window's alert queue unless set).
    void setAlertPresenter(RVZAlertPresenter alerts) { alerts_ = std::move(alerts); }

    // Creates or resizes the page's view and loads the page at the cell's width.
    void addWebView();
    void removeWebView();
    // The page's answer to a navigation: true lets it load.
    bool shouldStartLoad(const std::string& url, RVZWebNavigationType type);
    // Opens a tapped link: web and mail links only. The "Cannot Open" alert says that a link of any
    // other kind is not opened, or names a link nothing opens; false then.
    bool openURL(const std::string& url);

    // A changed width (first layout, rotation) lays the page out again at the new width.
    void layoutSubviews() override;
    void prepareForReuse() override;

  private:
    void webViewDidFinishLoad();
    void showWebView();

    std::optional<std::string> content_;
    ui::Size size_;
    ui::Color background_ = ui::Color::clear();
    std::shared_ptr<ui::HtmlView> webView_;
    std::optional<ui::Rect> laidOutFrame_;
    RVZURLOpener opener_;
    RVZAlertPresenter alerts_;
    int loads_ = 0;
};

}  // namespace sdk
