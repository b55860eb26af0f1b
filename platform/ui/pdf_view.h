#pragma once
// PDFView: shows a PDF document (poppler) page under page, each page scaled to the view's width,
// scrolled vertically. A document that cannot be read leaves what was shown before and reports why.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ui/scroll_view.h"

namespace ui {

class PDFView : public ScrollView {
  public:
    static constexpr double kPageGap = 8;  // points between pages
    explicit PDFView(const Rect& frame);
    ~PDFView() override;
    const char* className() const override { return "PDFView"; }

    // Loads the document at `path` and shows it from its top. False with `error` set (a readable
    // description) when the file is missing or no PDF; the previous document then stays.
    bool loadFile(const std::filesystem::path& path, std::string* error = nullptr);
    bool hasDocument() const { return doc_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }
    int pageCount() const;
    // The size of a page in PDF points (72 per inch); zero for a page that does not exist.
    Size pageSize(int page) const;
    // Where a page is drawn, in content coordinates.
    Rect pageRect(int page) const;
    // Points on screen per PDF point of the first page (fit to width).
    double zoom() const;

    void drawContent(cairo_t* cr) override;

  protected:
    void describe(platform::ValueMap& out) const override;

  private:
    void relayout();
    struct Doc;
    std::unique_ptr<Doc> doc_;
    std::filesystem::path path_;
    double laidOutWidth_ = -1;
};

}  // namespace ui
