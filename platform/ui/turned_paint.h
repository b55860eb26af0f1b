#pragma once
// A turned picture painted without the pixel library's general path.
//
// While a needle swings, each frame paints its picture turned, filtered bilinearly, over a few
// thin bands of the window. cairo hands that to pixman's general compositing path, which works out
// every destination pixel of the bands through a generic fetcher and combiner; at 20 frames a
// second that is most of what a frame costs. paintTurnedPicture() paints the same pixels itself:
// it works out the fixed-point transform, the destination boxes and the sample weights as cairo
// and pixman would, and leaves every pixel exactly as cairo_paint would have left it, while skipping
// the pixels the picture does not reach and copying those it covers with one colour.
//
// It takes only the case it can promise that for and leaves anything else to cairo; the first time
// it is used it also paints a few turned pictures both ways and leaves everything to cairo for good
// if any pixel differs (another cairo or pixman could round differently).
#include <cairo.h>

#include <vector>

namespace ui {

// Where each row of a picture holds ink (pixels that are not zero): its first and last such column,
// left > right for a row without any. Worked out once for a picture that does not change.
struct InkRows {
    std::vector<int> left, right;
    static InkRows of(cairo_surface_t* picture);
};

// Sets `picture` (an ARGB32 image surface) as the source of `cr` with its top left corner at (x, y)
// of the current user space, filtered bilinearly and not extended, and paints it over the current
// target as cairo_paint(cr) would: by itself, every pixel as cairo would leave it, when the operator
// is OVER; the picture is turned (by other than a quarter turn or a flip) and samples more than one
// of its pixels; the target is an ARGB32 or RGB24 image (a window's pixels) without device offset or
// scale; the clip is a set of whole-pixel rectangles; and coordinates stay well inside 16 bits.
// Otherwise with cairo_paint. `ink` is the picture's InkRows::of(). True when it painted by itself.
bool paintTurnedPicture(cairo_t* cr, cairo_surface_t* picture, double x, double y, const InkRows& ink);

// On by default. Off, paintTurnedPicture() always paints with cairo (tests compare both ways).
void setPaintsTurnedPicturesItself(bool on);
bool paintsTurnedPicturesItself();
// How many paints paintTurnedPicture() has done by itself since the program started.
unsigned long long turnedPicturesPainted();

}  // namespace ui
