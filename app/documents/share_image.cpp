// The share image "ZAVIRovidu.jpg" that the social sheets attach: the tuner's needle at rest on an
// in-tune A4, the application's name and what it does, in the look of the screens. Drawn with Cairo
// and written as a baseline JPEG with libjpeg.
#include "app/documents/share_image.h"

#include <cairo.h>
#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/documents/drawing.h"

namespace documents {

namespace {

// Paints a fixed-size picture into a Cairo surface in memory, then encodes that surface row by row
// as a JPEG file. writeShareImage owns the surface and the context and paints background, panel,
// gauge and text in that order, later shapes covering earlier ones. It looks at the context's
// status before it lets writeJpeg open the output, so a failed drawing never reaches the encoder.
// Colours are shared constants and coordinates are plain pixels of the surface. A failure at
// either stage returns false and removes whatever stands at the path.
const RGB kBackground = rgb(33, 33, 33);
const RGB kPanel = rgb(58, 62, 68);
const RGB kLight = rgb(244, 244, 244);
const RGB kMuted = rgb(164, 164, 164);
const RGB kAccent = rgb(139, 206, 232);
const RGB kGreen = rgb(116, 214, 128);
const RGB kRed = rgb(232, 86, 72);

void setColour(cairo_t* cr, const RGB& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void drawGauge(cairo_t* cr, TextDrawer& text, double cx, double cy, double radius) {
    // Scale from -50 to +50 cents over 100 degrees, ticks every 5 cents, long ones every 10.
    constexpr double kPi = 3.14159265358979323846;
    // Cairo's angle 0 points right and grows clockwise, so -kPi / 2 is upright. One cent is one
    // degree: +25 cents lies 25 degrees right of the top.
    auto angleOf = [&](double cents) { return -kPi / 2 + cents / 50.0 * (50.0 * kPi / 180.0); };
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int cents = -50; cents <= 50; cents += 5) {
        double a = angleOf(cents);
        bool major = cents % 10 == 0;
        double inner = radius - (major ? 34 : 20);
        // Ticks step by 5, so red begins at 35 cents either way; 30 itself is still muted.
        setColour(cr, cents == 0 ? kGreen : (std::abs(cents) > 30 ? kRed : kMuted));
        cairo_set_line_width(cr, major ? 5 : 3);
        cairo_move_to(cr, cx + inner * std::cos(a), cy + inner * std::sin(a));
        cairo_line_to(cr, cx + radius * std::cos(a), cy + radius * std::sin(a));
        cairo_stroke(cr);
    }
    // The in-tune band and the needle, straight up.
    setColour(cr, kGreen, 0.25);
    cairo_set_line_width(cr, 16);
    // Stroked 16 wide about radius + 22, the band covers radius + 14 to radius + 30 and so stays
    // clear of the ticks, which end at radius.
    cairo_arc(cr, cx, cy, radius + 22, angleOf(-3), angleOf(3));
    cairo_stroke(cr);
    setColour(cr, kAccent);
    cairo_set_line_width(cr, 6);
    cairo_move_to(cr, cx, cy);
    cairo_line_to(cr, cx, cy - radius + 6);
    cairo_stroke(cr);
    cairo_arc(cr, cx, cy, 14, 0, 2 * kPi);
    cairo_fill(cr);

    text.draw("A4", "Lato Light 92", kLight, cx - 200, cy + 30, 400, Align::Center);
    text.draw("440.0 Hz · 0 cents", "Lato 28", kGreen, cx - 200, cy + 148, 400, Align::Center);
}

bool writeJpeg(cairo_surface_t* surface, const std::string& path, std::string* error) {
    // Completes pending drawing, so that the pixels read below are final.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // Rows are stepped by the stride, since Cairo may pad a row beyond width * 4 bytes.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);

    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The error handler has to be in place before jpeg_create_compress, which already reports
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that field is set first; the quality and density
    // then override single defaults.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.density_unit = 1;  // dots per inch
    cinfo.X_density = 144;
    cinfo.Y_density = 144;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        // Cairo's RGB24 is one native-endian 32-bit word per pixel: 0x00RRGGBB.
        const auto* src = reinterpret_cast<const std::uint32_t*>(
            pixels + static_cast<std::size_t>(cinfo.next_scanline) * stride);
        for (int x = 0; x < width; ++x) {
            // The accent colour arrives as 0x008BCEE8 and leaves as the bytes 139, 206, 232.
            row[x * 3 + 0] = static_cast<JSAMPLE>((src[x] >> 16) & 0xFF);
            row[x * 3 + 1] = static_cast<JSAMPLE>((src[x] >> 8) & 0xFF);
            row[x * 3 + 2] = static_cast<JSAMPLE>(src[x] & 0xFF);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    // fclose stands first in the expression so that the file is closed even when the flush has
    // already failed.
    ok = std::fclose(out) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace

bool writeShareImage(const std::string& path, std::string* error) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kShareImageWidth, kShareImageHeight);
    cairo_t* cr = cairo_create(surface);
    {
        // The block ends the drawer's life before cairo_destroy releases the context it was given.
        TextDrawer text(cr);
        const double w = kShareImageWidth, h = kShareImageHeight;
        setColour(cr, kBackground);
        cairo_paint(cr);
        // The dial on a panel to the right, the name to the left.
        setColour(cr, kPanel);
        cairo_new_sub_path(cr);
        // With a width of 1200 the panel starts at x 624 and is 528 wide and 534 high, which puts
        // the gauge's centre at (888, 338).
        const double px = w * 0.52, py = 48, pw = w - px - 48, ph = h - 96, r = 28;
        constexpr double kPi = 3.14159265358979323846;
        cairo_arc(cr, px + pw - r, py + r, r, -kPi / 2, 0);
        cairo_arc(cr, px + pw - r, py + ph - r, r, 0, kPi / 2);
        cairo_arc(cr, px + r, py + ph - r, r, kPi / 2, kPi);
        cairo_arc(cr, px + r, py + r, r, kPi, 3 * kPi / 2);
        cairo_close_path(cr);
        cairo_fill(cr);
        drawGauge(cr, text, px + pw / 2, py + 290, 230);

        double y = 150;
        // Each draw's result is added to y, so the lines below move with the text above them.
        y += text.draw("Dudir", "Jura Bold 66", kLight, 72, y, -1);
        setColour(cr, kAccent);
        cairo_rectangle(cr, 76, y + 12, 120, 6);
        cairo_fill(cr);
        y += 40;
        y += text.draw("The chromatic tuner", "Lato Light 40", kAccent, 72, y, px - 100) + 18;
        text.draw("Every instrument, every temperament, to the cent.", "Lato 26", kMuted, 72, y, px - 120);
    }
    // A Cairo context keeps its first error and ignores later drawing, so this one check covers
    // the surface's creation and all the drawing.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    bool ok = status == CAIRO_STATUS_SUCCESS;
    if (!ok && error) *error = std::string("drawing failed: ") + cairo_status_to_string(status);
    if (ok) ok = writeJpeg(surface, path, error);
    cairo_surface_destroy(surface);
    if (!ok) std::remove(path.c_str());
    return ok;
}

}  // namespace documents
