// The release-notes cell of the update screen.
#include "sdk/update/web_table_view_cell.h"

#include <cstdio>
#include <string_view>

#include "platform/ui/label.h"

namespace sdk {

std::string rvz_releaseNotesPage(double width, const std::string& content) {
    char w[64];
    std::snprintf(w, sizeof w, "%.0f", width);
    return std::string(
               "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
               "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
               "<style type=\"text/css\">"
               "body { font: 13px 'Helvetica Neue', Helvetica; color:#626262; word-wrap:break-word; "
               "padding:8px;} "
               "ul {padding-left: 18px;} "
               // Pictures are never loaded, but the sizes the notes give them make room: bounded,
               // so no picture makes a row wider than the screen or taller than a screenful.
               "img {max-width:100% !important; max-height:400px !important;}"
               "</style>"
               "<meta name=\"viewport\" content=\"user-scalable=no width=") +
           w + "\" /></head><body>" + content + "</body></html>";
}

RVZWebTableViewCell::RVZWebTableViewCell(ui::TableViewCellStyle style, std::string reuseIdentifier)
    : ui::TableViewCell(style, std::move(reuseIdentifier)) {}

RVZWebTableViewCell::~RVZWebTableViewCell() {
    removeWebView();
}

void RVZWebTableViewCell::setWebViewContent(std::optional<std::string> content) {
    if (content == content_) return;
    content_ = std::move(content);
}

void RVZWebTableViewCell::addWebView() {
    if (!content_) return;
    ui::Rect frame{0, 0, bounds().width(), bounds().height()};
    if (!webView_) {
        webView_ = ui::View::make<ui::HtmlView>(frame);
        webView_->setHidden(true);
        webView_->setBackgroundColor(background_);
        webView_->setName("webView");
        webView_->linkTapped = [this](const std::string& href) {
            return shouldStartLoad(href, RVZWebNavigationType::LinkClicked);
        };
        webView_->loaded = [this] { webViewDidFinishLoad(); };
        addSubview(webView_);
    } else {
        webView_->setFrame(frame);
    }
    laidOutFrame_ = this->frame();
    ++loads_;
    // The page's own load is a navigation of the "other" kind, which is always let through.
    if (shouldStartLoad("about:blank", RVZWebNavigationType::Other))
        webView_->loadHTMLString(rvz_releaseNotesPage(bounds().width(), *content_));
}

void RVZWebTableViewCell::showWebView() {
    webView_->setHidden(false);
    textLabel().setText("");
    setNeedsDisplay();
}

void RVZWebTableViewCell::webViewDidFinishLoad() {
    if (!webView_) return;
    if (content_) showWebView();
    ui::Rect f = webView_->frame();
    ui::Size fitted = webView_->sizeThatFits();
    double height = webView_->contentHeight();
    webView_->setFrame({f.x(), f.y(), fitted.width, height});
    // Published at every finished load, also when the size stays: the table still wants to know.
    size_ = ui::Size{fitted.width, height};
    didChangeValueForKey(kRVZWebCellKeyWebViewSize);
}

bool RVZWebTableViewCell::shouldStartLoad(const std::string& url, RVZWebNavigationType type) {
    switch (type) {
        case RVZWebNavigationType::LinkClicked:
            openURL(url);
            return false;
        case RVZWebNavigationType::FormSubmitted:
        case RVZWebNavigationType::BackForward:
        case RVZWebNavigationType::Reload:
        case RVZWebNavigationType::FormResubmitted:
            return false;
        default:
            return true;
    }
}

bool RVZWebTableViewCell::openURL(const std::string& url) {
    // Only web and mail links leave the application: a page must not start programs or open files.
    auto lower = url.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view l(lower);
    if (!alerts_) alerts_ = rvz_windowAlertPresenter();
    if (!(l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:"))) {
        rvz_sayLinkIsNotOpened(alerts_, url);
        return false;
    }
    if (!opener_) opener_ = rvz_systemURLOpener(alerts_);
    return rvz_openLinkOrSayWhy(opener_, alerts_, url);
}

void RVZWebTableViewCell::removeWebView() {
    if (!webView_) return;
    webView_->linkTapped = nullptr;
    webView_->loaded = nullptr;
    webView_->removeFromSuperview();
    webView_.reset();
    setNeedsDisplay();
}

void RVZWebTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    // Only a new width changes the page: the table moving the cell or giving it the measured
    // height must not load it again (the new size would be published again, and so on).
    ui::Rect f = frame();
    if (laidOutFrame_ && laidOutFrame_->width() == f.width()) return;
    if (!laidOutFrame_ && !content_) return;
    addWebView();
}

void RVZWebTableViewCell::prepareForReuse() {
    removeWebView();
    content_.reset();
    laidOutFrame_.reset();
    ui::TableViewCell::prepareForReuse();
}

}  // namespace sdk
