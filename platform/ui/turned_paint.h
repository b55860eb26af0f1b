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
// It takes only the case it can promise that for, and says no to anything else; the first time it
// is used it also paints a few turned pictures both ways and turns itself off for good if any pixel
// differs (another cairo or pixman could round differently).
#include <cairo.h>

namespace ui {

// Paints the source of `cr` over its current target as cairo_paint(cr) would, pixel for pixel, when:
// the operator is OVER; the source is a surface pattern of an ARGB32 image, set under the current
// matrix, filtered bilinearly and not extended; the source is turned (by other than a quarter turn
// or a flip); the target is an ARGB32 or RGB24 image (a window's pixels) without device offset or
// scale; and the clip is a set of whole-pixel rectangles. Returns false, having painted nothing, in
// every other case: the caller then paints with cairo. A picture painted this way must not change
// afterwards (where its rows hold ink is kept with it).
bool paintTurnedPicture(cairo_t* cr);

// On by default. Off, paintTurnedPicture() always returns false (tests compare both ways).
void setPaintsTurnedPicturesItself(bool on);
bool paintsTurnedPicturesItself();
// How many paints paintTurnedPicture() has taken since the program started.
unsigned long long turnedPicturesPainted();

}  // namespace ui
