// dudir_picture_gen: draws every picture of the application from the table pictures.txt (and the
// instrument table instruments.txt) into the bundle folder, as PNG files.
//
//   dudir_picture_gen <pictures.txt> <instruments.txt> <output folder>
//
// The look: a dark instrument panel. Background (33, 33, 33), panels (58, 62, 68), light text
// (244, 244, 244), accent (139, 206, 232); red and green for out of tune and in tune. Every
// drawing works in points; the file has points x scale pixels (scale 2 for "@2x" names).
// Exits non-zero, naming the row, when a row is malformed, names an unknown drawing, or a file
// cannot be written, so the build stops rather than ship without a picture.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

// Reads a table of instruments and a table of pictures and renders each picture row to one PNG.
// main splits a row's drawing at its colons, finds the function for the first word and hands it a
// Canvas with the Cairo context, the size in points and all the words. Functions paint back to
// front on a surface that starts transparent and scaled to points; many then rescale to a design
// size of their own. A function reports trouble by throwing, which main turns into a message with
// the row's line and exit code 1. Pictures finished before the failing row stay in the folder.
struct RGB {
    double r, g, b;
};
// Takes channels from 0 to 255 and keeps them as the fractions from 0 to 1 that Cairo expects: 51
// becomes 0.2.
constexpr RGB rgb(double r, double g, double b) { return {r / 255, g / 255, b / 255}; }

const RGB kBackground = rgb(33, 33, 33);
const RGB kPanel = rgb(58, 62, 68);
const RGB kPanelDark = rgb(44, 47, 52);
const RGB kLight = rgb(244, 244, 244);
const RGB kMuted = rgb(150, 156, 164);
const RGB kAccent = rgb(139, 206, 232);
const RGB kRed = rgb(232, 86, 72);
const RGB kGreen = rgb(116, 214, 128);
const RGB kAmber = rgb(240, 190, 80);
const RGB kBrightBg = rgb(236, 236, 230);
const RGB kBrightPanel = rgb(214, 216, 212);
const RGB kInk = rgb(40, 42, 46);
const RGB kWood = rgb(150, 104, 64);
const RGB kWoodDark = rgb(96, 64, 40);

// One row of the instrument table. main rejects a row with fewer than one string, and
// drawInstrument relies on that when it takes the first and last string positions.
struct Instrument {
    int strings = 6;
    // Measured in units of the 175-wide panel: the x of the leftmost string and the step from one
    // string to the next. drawInstrument adds a constant 7 to both ends alike.
    double leftMost = 0, offset = 0;
    // Selects the shapes of head and body. The code tests for violin, banjo, bass, ukulele,
    // guitar12 and mandolin; another word gets the common two-sided head and the wooden body.
    std::string outline;
};

// What a drawing function receives. The context and the instrument map are borrowed: main creates
// and destroys them, and a copied Canvas still draws on the same context.
struct Canvas {
    cairo_t* cr;
    // These keep the picture's own size even after useUnits has rescaled the context. A drawing
    // that has called useUnits must therefore place things in its design units and not by w and h.
    double w, h;  // points
    std::vector<std::string> args;
    const std::map<std::string, Instrument>* instruments;
    bool has(const std::string& a) const {
        // Starts at 1 to skip the drawing's own name, so a flag such as "bright" is found at
        // whatever position it has after that.
        for (size_t i = 1; i < args.size(); ++i)
            if (args[i] == a) return true;
        return false;
    }
    // A missing word reads as an empty string instead of failing, so the caller's last else branch
    // or its unknown-name check deals with it.
    std::string arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
};

// Changes only the colour source. The current path is left alone, which lets a drawing build its
// path first and colour it afterwards.
void set(cairo_t* cr, RGB c, double a = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// Only adds the outline to the path; the caller fills, strokes or clips it.
void roundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is limited to half the shorter side, as larger corner arcs would overlap. A 10 x
    // 4 box asked for radius 6 gets 2 and becomes a pill.
    r = std::min({r, w / 2, h / 2});
    // Without a new sub-path the first arc would be joined by a line to the point where earlier
    // drawing stopped.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void vgradient(cairo_t* cr, double y0, double y1, RGB a, RGB b, double alpha0 = 1, double alpha1 = 1) {
    // The two heights are in the units in force at the time of the call. Cairo continues the end
    // colours beyond them, so a shape that reaches past y0 or y1 is still painted.
    cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgba(p, 0, a.r, a.g, a.b, alpha0);
    cairo_pattern_add_color_stop_rgba(p, 1, b.r, b.g, b.b, alpha1);
    cairo_set_source(cr, p);
    // The context holds its own reference to the pattern, so this one can be dropped before the
    // fill that uses it.
    cairo_pattern_destroy(p);
}

// Text centred on (x, y) (align 0), starting at x (align -1) or ending at x (align 1).
void text(cairo_t* cr, const std::string& s, const char* family, double size, double x, double y, RGB c,
          int align = 0, double alpha = 1) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoContext* ctx = pango_layout_get_context(layout);
    pango_cairo_context_set_resolution(ctx, 72);
    PangoFontDescription* d = pango_font_description_from_string(family);
    // The size comes from the parameter alone; the family string gives just family, weight and
    // style. Pango counts in 1/1024 units, so size 9 is passed as 9216.
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    // The flat and sharp signs from the family the application's font table names for them, at
    // the text's own weight.
    const std::string families = std::string(pango_font_description_get_family(d)) + ",Noto Sans Symbols";
    pango_font_description_set_family(d, families.c_str());
    pango_layout_set_font_description(layout, d);
    // The layout has taken a copy of the description, so it can be freed before the text is
    // measured.
    pango_font_description_free(d);
    pango_layout_set_text(layout, s.c_str(), -1);
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout, &ink, &logical);
    // The logical box is used and not the ink box: its height comes from the font, so "A" and "f"
    // of one size sit on the same line instead of each being centred on its own shape.
    double w = logical.width / double(PANGO_SCALE), hh = logical.height / double(PANGO_SCALE);
    // For text 20 wide at x 100 the left edge is 90 with align 0, 100 with -1 and 80 with 1.
    double left = align == 0 ? x - w / 2 : align < 0 ? x : x - w;
    set(cr, c, alpha);
    // Pango draws from the top left corner of the layout, hence the step up by half the height.
    cairo_move_to(cr, left, y - hh / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

// Scales the drawing so that `baseW` x `baseH` units fill the canvas (iPhone units on iPad pictures).
double useUnits(Canvas& c, double baseW, double baseH) {
    // The two axes are scaled independently. A 584 x 380 picture with a 292 x 190 base gets 2 and
    // 2; a picture of other proportions is stretched to fit, not letterboxed.
    double kx = c.w / baseW, ky = c.h / baseH;
    cairo_scale(c.cr, kx, ky);
    return kx;
}

// A triangle pointing right, filling the box.
void arrowShape(cairo_t* cr, double w, double h) {
    // Leaves a closed path with its left edge on the current origin. Callers translate to the
    // place they want first, and fill or stroke afterwards.
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, w, h / 2);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
}

// Tick marks on an arc about (cx, cy): angles in degrees from upright, clockwise positive.
void tick(cairo_t* cr, double cx, double cy, double deg, double r0, double r1) {
    // Sine goes to x and minus cosine to y because y grows downwards and 0 means upright: 30
    // degrees at radius 100 ends 50 to the right and 86.6 above the centre. Only path is added, so
    // several ticks can share one stroke.
    double a = deg * M_PI / 180;
    cairo_move_to(cr, cx + r0 * std::sin(a), cy - r0 * std::cos(a));
    cairo_line_to(cr, cx + r1 * std::sin(a), cy - r1 * std::cos(a));
}

// ---------------------------------------------------------------------------------------------
// Screens' backgrounds

void drawBackground(Canvas& c) {
    cairo_t* cr = c.cr;
    vgradient(cr, 0, c.h, rgb(40, 41, 43), rgb(24, 24, 25));
    cairo_paint(cr);
    // A fine brushed texture: faint horizontal lines.
    for (double y = 1; y < c.h; y += 3) {
        set(cr, kLight, 0.012 + 0.01 * std::fmod(y * 7.3, 1.0));
        // One faint line in every three units. Its opacity follows from the fraction of y * 7.3,
        // so y 1 gives 0.015 and y 4 gives 0.014: uneven to the eye, yet the same on every run.
        cairo_rectangle(cr, 0, y, c.w, 1);
        cairo_fill(cr);
    }
    // The status bar's strip and a thin accent rule under it.
    set(cr, kBackground, 0.8);
    cairo_rectangle(cr, 0, 0, c.w, 20);
    cairo_fill(cr);
    set(cr, kAccent, 0.35);
    cairo_rectangle(cr, 0, 20, c.w, 1);
    cairo_fill(cr);
    // Vignette.
    cairo_pattern_t* p = cairo_pattern_create_radial(c.w / 2, c.h / 2, c.h * 0.3, c.w / 2, c.h / 2, c.w * 0.75);
    // Fully clear out to a radius of 0.3 of the height, then darkening to 35 percent black at 0.75
    // of the width. Painted last, it shades the texture and the status strip as well.
    cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 0, 0.35);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
}

void drawPitchesBackground(Canvas& c) {
    // The common background goes first and the panels are laid over it. They are partly
    // transparent, so the texture shows through the title band and the deck.
    drawBackground(c);
    cairo_t* cr = c.cr;
    // The height in points separates the tablet layout from the phone layout; the row's name plays
    // no part in it.
    bool pad = c.h > 500;
    double ky = pad ? 1 : 1;
    (void)ky;
    // Title band, the control deck and the note keyboard's panel.
    double titleH = pad ? 90 : 52, keyY = pad ? 460 : 210, keyH = pad ? 160 : 100;
    set(cr, kPanelDark, 0.9);
    // Begins at 20 to leave the status strip uncovered, so on the phone the band runs from 20 to
    // 52.
    cairo_rectangle(cr, 0, 20, c.w, titleH - 20);
    cairo_fill(cr);
    set(cr, kPanel, 0.55);
    // The deck fills the space between title band and keyboard. On the phone it runs from y 60 to
    // 204, leaving 6 above the keyboard at 210; on the tablet from 120 to 440, leaving 20 above
    // 460.
    roundRect(cr, pad ? 30 : 8, titleH + (pad ? 30 : 8), c.w - (pad ? 60 : 16), keyY - titleH - (pad ? 50 : 14), pad ? 14 : 8);
    cairo_fill(cr);
    vgradient(cr, keyY, keyY + keyH, kPanel, kPanelDark);
    cairo_rectangle(cr, 0, keyY, c.w, keyH);
    cairo_fill(cr);
    set(cr, kAccent, 0.4);
    cairo_rectangle(cr, 0, keyY, c.w, 1);
    cairo_fill(cr);
}

// ---------------------------------------------------------------------------------------------
// Buttons

void buttonBase(Canvas& c, bool bright, bool pressed, bool on) {
    cairo_t* cr = c.cr;
    // The margin is 4 percent of the shorter side but at least 1, which keeps the outline inside
    // the picture on tiny buttons. A 44 x 44 button gets a margin of 1.76 and a radius of 7.92.
    double m = std::max(1.0, std::min(c.w, c.h) * 0.04), r = std::min(c.w, c.h) * 0.18;
    RGB top = bright ? rgb(246, 246, 242) : rgb(74, 79, 86), bottom = bright ? kBrightPanel : kPanelDark;
    // Turning the gradient over puts the light at the bottom, which makes the button look pushed
    // in.
    if (pressed) std::swap(top, bottom);
    roundRect(cr, m, m, c.w - 2 * m, c.h - 2 * m, r);
    vgradient(cr, m, c.h - m, top, bottom);
    // Preserving the path lets the same outline be stroked below; a plain fill would clear it and
    // the stroke would draw nothing.
    cairo_fill_preserve(cr);
    set(cr, on ? kAccent : bright ? rgb(170, 170, 166) : rgb(26, 27, 29), on ? 1 : 0.9);
    cairo_set_line_width(cr, on ? m * 1.2 : m * 0.6);
    cairo_stroke(cr);
}

void drawToolbar(Canvas& c) {
    cairo_t* cr = c.cr;
    bool bright = c.has("bright");
    // The base is drawn first with its own line width and colour, so every symbol below sets both
    // again before it strokes.
    buttonBase(c, bright, false, false);
    RGB ink = bright ? kInk : kLight;
    double s = std::min(c.w, c.h), cx = c.w / 2, cy = c.h / 2;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    const std::string kind = c.arg(1);
    if (kind == "mode") {
        // A gauge: arc with ticks and a needle.
        cairo_set_line_width(cr, s * 0.05);
        set(cr, ink);
        // With y growing downwards, angles between pi and 2 pi are the upper half, so this arc
        // runs over the top from 207 to 333 degrees.
        cairo_arc(cr, cx, cy + s * 0.14, s * 0.28, M_PI * 1.15, M_PI * 1.85);
        cairo_stroke(cr);
        // The five ticks collect in one path. Cairo reads the line width when it strokes, so the
        // narrower width set after the loop applies to all of them.
        for (int d = -40; d <= 40; d += 20) tick(cr, cx, cy + s * 0.14, d, s * 0.2, s * 0.26);
        cairo_set_line_width(cr, s * 0.035);
        cairo_stroke(cr);
        set(cr, kAccent);
        cairo_set_line_width(cr, s * 0.045);
        tick(cr, cx, cy + s * 0.14, 18, 0, s * 0.3);
        cairo_stroke(cr);
        cairo_arc(cr, cx, cy + s * 0.14, s * 0.05, 0, 2 * M_PI);
        cairo_fill(cr);
    } else if (kind == "pitches") {
        // A tuning fork with a sounding wave.
        set(cr, ink);
        cairo_set_line_width(cr, s * 0.06);
        cairo_move_to(cr, cx - s * 0.1, cy - s * 0.26);
        cairo_line_to(cr, cx - s * 0.1, cy + s * 0.02);
        // The negative arc goes from the left prong through the bottom to the right prong and
        // forms the U. cairo_arc with the same angles would bend over the top.
        cairo_arc_negative(cr, cx, cy + s * 0.02, s * 0.1, M_PI, 0);
        cairo_line_to(cr, cx + s * 0.1, cy - s * 0.26);
        // A new starting point separates the stem from the prongs within one path. It begins at cy
        // + 0.12 s, the lowest point of the bend.
        cairo_move_to(cr, cx, cy + s * 0.12);
        cairo_line_to(cr, cx, cy + s * 0.3);
        cairo_stroke(cr);
        set(cr, kAccent);
        cairo_set_line_width(cr, s * 0.03);
        for (int i = 1; i <= 2; ++i) {
            // Two waves at radii of 0.20 s and 0.28 s on each side. Each is stroked on its own,
            // because a second arc in the same path would be joined to the first by a line.
            cairo_arc(cr, cx, cy - s * 0.12, s * (0.12 + 0.08 * i), -M_PI * 0.18, M_PI * 0.18);
            cairo_stroke(cr);
            cairo_arc(cr, cx, cy - s * 0.12, s * (0.12 + 0.08 * i), M_PI * 0.82, M_PI * 1.18);
            cairo_stroke(cr);
        }
    } else {
        // More: three dots over a short rule.
        set(cr, ink);
        for (int i = -1; i <= 1; ++i) {
            cairo_arc(cr, cx + i * s * 0.2, cy, s * 0.065, 0, 2 * M_PI);
            cairo_fill(cr);
        }
        set(cr, kAccent);
        cairo_set_line_width(cr, s * 0.03);
        cairo_move_to(cr, cx - s * 0.25, cy + s * 0.2);
        cairo_line_to(cr, cx + s * 0.25, cy + s * 0.2);
        cairo_stroke(cr);
    }
}

void microphone(cairo_t* cr, double cx, double cy, double s, RGB ink) {
    set(cr, ink);
    // The radius of 0.12 s is half the width, so the head is a capsule. The whole symbol reaches
    // from 0.32 s above cy to 0.3 s below it.
    roundRect(cr, cx - s * 0.12, cy - s * 0.32, s * 0.24, s * 0.4, s * 0.12);
    cairo_fill(cr);
    cairo_set_line_width(cr, s * 0.045);
    // From 0 to pi the arc passes through the bottom and makes the cradle. Its lowest point, cy +
    // 0.18 s, is where the stem starts.
    cairo_arc(cr, cx, cy - s * 0.02, s * 0.2, 0, M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, cx, cy + s * 0.18);
    cairo_line_to(cr, cx, cy + s * 0.3);
    cairo_move_to(cr, cx - s * 0.12, cy + s * 0.3);
    cairo_line_to(cr, cx + s * 0.12, cy + s * 0.3);
    cairo_stroke(cr);
}

// The input-gain toggle. Its frame (100 x 100 on iPhones, 300 x 100 on iPad) reaches over the
// needle dial, the panel beside it and the toolbar on every tuner screen, so the picture is
// transparent except for a compact pill in the one corner that is empty on all of them: on iPhones
// (6, 18, 38, 22), right of the "+50" end of the scale and under the toolbar; on iPad
// (106, 4, 80, 30). The pill holds a microphone and three rising bars (lit when the gain is on);
// "bright" draws it for the bright Stage look.
void drawGain(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string state = c.arg(1);
    const bool on = state == "on", high = state == "high", bright = c.has("bright");
    // The shape tells the two frames apart: 300 x 100 has a ratio of 3 and passes, 100 x 100 has a
    // ratio of 1 and does not.
    const bool pad = c.w > c.h * 1.5;
    const double x = pad ? 106 : 6, y = pad ? 4 : 18, w = pad ? 80 : 38, h = pad ? 30 : 22;
    RGB fillTop = bright ? rgb(250, 250, 247) : rgb(74, 79, 86),
        fillBottom = bright ? kBrightPanel : kPanelDark;
    if (high) std::swap(fillTop, fillBottom);
    // The lit state replaces both colours outright, so the gradient keeps its direction here; only
    // the "high" state turns it over.
    if (on) {
        fillTop = bright ? rgb(196, 228, 240) : rgb(52, 74, 86);
        fillBottom = bright ? rgb(170, 214, 232) : rgb(40, 58, 68);
    }
    roundRect(cr, x, y, w, h, h / 2);
    vgradient(cr, y, y + h, fillTop, fillBottom);
    cairo_fill_preserve(cr);
    set(cr, on ? kAccent : bright ? rgb(150, 150, 146) : rgb(20, 21, 23));
    cairo_set_line_width(cr, on ? (pad ? 2 : 1.5) : 1);
    cairo_stroke(cr);
    const RGB ink = bright ? kInk : kLight;
    // The microphone on the left, three rising bars (the gain) on the right.
    microphone(cr, x + w * 0.33, y + h * 0.5, h * 0.78, on ? (bright ? kInk : kAccent) : ink);
    // On the phone, with h 22, a bar is 2.86 wide with gaps of 1.98. The three run from x 25.76 to
    // about 38.3 and end well inside the pill, whose right end is at 44.
    const double bw = h * 0.13, gap = h * 0.09, base = y + h * 0.76, x0 = x + w * 0.52;
    for (int i = 0; i < 3; ++i) {
        // The bars are 0.22, 0.38 and 0.54 of the pill's height and are drawn upwards from one
        // common base line.
        const double bh = h * (0.22 + 0.16 * i);
        cairo_rectangle(cr, x0 + i * (bw + gap), base - bh, bw, bh);
        if (on)
            set(cr, bright ? rgb(30, 120, 160) : kAccent);
        else
            set(cr, ink, 0.55);
        cairo_fill(cr);
    }
}

void drawTarget(Canvas& c) {
    cairo_t* cr = c.cr;
    std::string state = c.arg(1);
    // The states are matched by substring: "highlighted" has to open the word while "selected" may
    // stand anywhere in it, so one word can switch on both.
    bool selected = state.find("selected") != std::string::npos, high = state.find("highlighted") == 0;
    // Both directions are measured by the width, so the drawing expects a square picture.
    double s = c.w;
    cairo_arc(cr, s / 2, s / 2, s * 0.44, 0, 2 * M_PI);
    set(cr, selected ? kAccent : kPanel, high ? 0.7 : 1);
    cairo_fill_preserve(cr);
    set(cr, high ? kLight : rgb(26, 27, 29));
    cairo_set_line_width(cr, s * 0.04);
    cairo_stroke(cr);
    // A list of three pitches: short lines with note heads.
    RGB ink = selected ? kInk : kLight;
    for (int i = 0; i < 3; ++i) {
        double y = s * (0.32 + 0.18 * i);
        set(cr, ink);
        cairo_save(cr);
        cairo_translate(cr, s * 0.34, y);
        cairo_scale(cr, 1, 0.75);
        cairo_arc(cr, 0, 0, s * 0.065, 0, 2 * M_PI);
        // Restoring before the fill undoes the squeeze but keeps the path, because Cairo does not
        // save the path with the state. The head stays an ellipse 0.75 as high as it is wide.
        cairo_restore(cr);
        cairo_fill(cr);
        cairo_set_line_width(cr, s * 0.05);
        cairo_move_to(cr, s * 0.46, y);
        cairo_line_to(cr, s * 0.72, y);
        cairo_stroke(cr);
    }
}

// ---------------------------------------------------------------------------------------------
// Needles and dials

// The Easy needle: iPhone units 292 x 190, pivot (146, 249), needle length 215, dot band at y 21..34.
void drawEasy(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string layer = c.arg(1);
    if (layer == "needle") {
        // The needle and the dot are pictures of their own with their own base sizes, so they
        // return before the 292 x 190 scaling is applied. A second useUnits call would multiply
        // with the first.
        useUnits(c, 8, 215);
        // Tapered: 8 wide at the pivot, 2.5 at the tip, rounded tip.
        cairo_move_to(cr, 0.3, 215);
        cairo_line_to(cr, 2.75, 2);
        // The arc starts exactly where the left edge ended, at x 2.75, and passes over the top to
        // 5.25, which gives the tip its width of 2.5.
        cairo_arc(cr, 4, 2, 1.25, M_PI, 0);
        cairo_line_to(cr, 7.7, 215);
        cairo_close_path(cr);
        set(cr, kLight);
        cairo_fill(cr);
        return;
    }
    if (layer == "dot") {
        useUnits(c, 10, 13);
        cairo_arc(cr, 5, 6.5, 4.6, 0, 2 * M_PI);
        set(cr, kLight);
        cairo_fill(cr);
        return;
    }
    useUnits(c, 292, 190);
    // The pivot lies 59 units below the bottom edge, so just the upper part of a needle turning
    // about it is seen.
    const double px = 146, py = 249;
    if (layer == "A") {
        // The dial face.
        roundRect(cr, 0, 0, 292, 190, 10);
        vgradient(cr, 0, 190, rgb(52, 55, 60), rgb(30, 31, 34));
        cairo_fill(cr);
        // The band the dot moves in, and its seven stops.
        set(cr, kBackground, 0.9);
        roundRect(cr, 96, 19, 100, 17, 8.5);
        cairo_fill(cr);
        // The stepped scale: 11 needle positions.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (int d = -40; d <= 40; d += 8) {
            bool centre = d == 0;
            set(cr, centre ? kGreen : d % 16 == 0 ? kLight : kMuted, centre ? 1 : 0.85);
            cairo_set_line_width(cr, centre ? 3 : 2);
            // All ticks start at radius 172 and differ at the outer end: 200 at the centre, 196 at
            // multiples of 16 degrees, 190 between them.
            tick(cr, px, py, d, 172, centre ? 200 : (d % 16 == 0 ? 196 : 190));
            cairo_stroke(cr);
        }
        cairo_set_line_width(cr, 1.2);
        set(cr, kMuted, 0.6);
        // Cairo measures from the right, so -pi / 2 shifts the range to upright. At 41 degrees the
        // line passes the last tick by one degree on each side.
        cairo_arc(cr, px, py, 172, -M_PI / 2 - 41 * M_PI / 180, -M_PI / 2 + 41 * M_PI / 180);
        cairo_stroke(cr);
        text(cr, "\u266D", "DejaVu Sans", 22, 40, 46, kMuted);
        text(cr, "\u266F", "DejaVu Sans", 22, 252, 46, kMuted);
    } else if (layer == "Btop") {
        // What the dot shows: green in the middle band, amber and red further out.
        cairo_pattern_t* p = cairo_pattern_create_linear(96, 0, 196, 0);
        // The stops are fractions of the band from x 96 to 196. Green is flat from 141 to 151,
        // amber peaks at 126 and 166, and red is reached at the two ends.
        cairo_pattern_add_color_stop_rgb(p, 0.0, kRed.r, kRed.g, kRed.b);
        cairo_pattern_add_color_stop_rgb(p, 0.3, kAmber.r, kAmber.g, kAmber.b);
        cairo_pattern_add_color_stop_rgb(p, 0.45, kGreen.r, kGreen.g, kGreen.b);
        cairo_pattern_add_color_stop_rgb(p, 0.55, kGreen.r, kGreen.g, kGreen.b);
        cairo_pattern_add_color_stop_rgb(p, 0.7, kAmber.r, kAmber.g, kAmber.b);
        cairo_pattern_add_color_stop_rgb(p, 1.0, kRed.r, kRed.g, kRed.b);
        cairo_set_source(cr, p);
        // The colours cover the whole layer; nothing here cuts them to the shape of the dot.
        cairo_paint(cr);
        cairo_pattern_destroy(p);
    } else if (layer == "Bbottom") {
        // What the needle shows: the accent, whitening towards the tip.
        cairo_pattern_t* p = cairo_pattern_create_radial(px, py, 40, px, py, 215);
        // The radii run from 40 to 215, the needle's length, so the full accent at 0.7 falls at
        // radius 162.5 and the near-white at the tip. The centre is the pivot, so the colour
        // depends on the distance from it and not on the needle's angle.
        cairo_pattern_add_color_stop_rgb(p, 0, kAccent.r * 0.7, kAccent.g * 0.7, kAccent.b * 0.7);
        cairo_pattern_add_color_stop_rgb(p, 0.7, kAccent.r, kAccent.g, kAccent.b);
        cairo_pattern_add_color_stop_rgb(p, 1, 0.95, 0.98, 1);
        cairo_set_source(cr, p);
        cairo_paint(cr);
        cairo_pattern_destroy(p);
    } else if (layer == "C") {
        // In front of the needle: the bezel along the bottom where the needle comes from.
        cairo_new_path(cr);
        // A dome about the pivot with its top at y 153. The strip added below it gives the bezel
        // the full width of the dial.
        cairo_arc(cr, px, py, 96, M_PI, 2 * M_PI);
        cairo_line_to(cr, 292, 190);
        cairo_line_to(cr, 0, 190);
        cairo_close_path(cr);
        cairo_rectangle(cr, 0, 168, 292, 22);
        // Dome and strip overlap. The winding rule fills the shared part, where the even-odd rule
        // would leave a hole.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        vgradient(cr, 150, 190, rgb(64, 68, 75), rgb(36, 38, 42));
        cairo_fill(cr);
        set(cr, kAccent, 0.5);
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, px, py, 96, M_PI * 1.25, M_PI * 1.75);
        cairo_stroke(cr);
    }
}

void drawDial(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string layer = c.arg(1);
    if (layer == "needle") {
        // The needle fills a 4 x 100 picture with its pivot at the bottom centre (2, 100). The
        // preview in drawInstructions relies on that point when it turns the needle.
        useUnits(c, 4, 100);
        cairo_move_to(cr, 0.2, 100);
        cairo_line_to(cr, 1.3, 1);
        cairo_arc(cr, 2, 1, 0.7, M_PI, 0);
        cairo_line_to(cr, 3.8, 100);
        cairo_close_path(cr);
        vgradient(cr, 0, 100, rgb(255, 120, 100), kRed);
        cairo_fill(cr);
        return;
    }
    useUnits(c, 292, 190);
    if (layer == "top") {
        // Glass and bezel over the dial.
        roundRect(cr, 1, 1, 290, 188, 10);
        set(cr, rgb(20, 21, 23));
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        roundRect(cr, 3, 3, 286, 184, 8);
        set(cr, kLight, 0.12);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_move_to(cr, 4, 4);
        cairo_line_to(cr, 288, 4);
        cairo_line_to(cr, 288, 60);
        cairo_curve_to(cr, 200, 80, 90, 80, 4, 60);
        cairo_close_path(cr);
        // Both ends have the same colour and only the opacity falls, from 0.07 to 0 at y 80. The
        // curved lower edge, which reaches about y 75, therefore almost vanishes.
        vgradient(cr, 4, 80, kLight, kLight, 0.07, 0.0);
        cairo_fill(cr);
        return;
    }
    // The Advanced dial: ±50 cents over ±40 degrees about the hub (146, 173).
    const double hx = 146, hy = 173;
    roundRect(cr, 0, 0, 292, 190, 10);
    vgradient(cr, 0, 190, rgb(52, 55, 60), rgb(30, 31, 34));
    cairo_fill(cr);
    set(cr, kBackground, 0.7);  // the strip of target pitches
    cairo_rectangle(cr, 0, 0, 292, 30);
    cairo_fill(cr);
    // Flat caps make the in-tune arc end exactly at its angles; round ones would add half the line
    // width at both ends and make the zone look wider than it is.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    // In-tune zone ±5 cents.
    set(cr, kGreen, 0.35);
    cairo_set_line_width(cr, 10);
    // At 0.8 degrees per cent, 5 cents are 4 degrees. Ten wide about radius 90, the zone covers
    // radii 85 to 95, behind the ticks that are drawn next.
    cairo_arc(cr, hx, hy, 90, -M_PI / 2 - 4 * M_PI / 180, -M_PI / 2 + 4 * M_PI / 180);
    cairo_stroke(cr);
    for (int cents = -50; cents <= 50; cents += 5) {
        double d = cents * 0.8;
        bool major = cents % 10 == 0;
        set(cr, cents == 0 ? kGreen : major ? kLight : kMuted);
        cairo_set_line_width(cr, major ? 1.6 : 1);
        tick(cr, hx, hy, d, major ? 84 : 88, 97);
        cairo_stroke(cr);
        // Labels stand at -50, -40, -20, 0, 20, 40 and 50; the ends need the extra test because 50
        // is not a multiple of 20.
        if ((major && cents % 20 == 0) || std::abs(cents) == 50) {
            double a = d * M_PI / 180;
            char buf[8];
            // The sign is forced so that sharp values read "+20". Zero would come out as "+0" and
            // is replaced by a plain "0" in the call below.
            std::snprintf(buf, sizeof buf, "%+d", cents);
            text(cr, cents == 0 ? "0" : buf, "Lato", 9, hx + 108 * std::sin(a), hy - 108 * std::cos(a), kMuted);
        }
    }
    text(cr, "cents", "Lato Light", 8, hx, hy - 62, kMuted);
    // The hub.
    cairo_arc(cr, hx, hy, 7, 0, 2 * M_PI);
    vgradient(cr, hy - 7, hy + 7, rgb(90, 95, 102), rgb(40, 42, 46));
    cairo_fill(cr);
}

void drawArrow(Canvas& c) {
    cairo_t* cr = c.cr;
    std::string colour = c.arg(1);
    // Any word other than "red" or "green" gives the accent colour.
    RGB fill = colour == "red" ? kRed : colour == "green" ? kGreen : kAccent;
    // Eight percent of the shorter side is kept free all round for the outline, which reaches
    // outwards by 0.3 of that inset.
    double inset = std::min(c.w, c.h) * 0.08;
    cairo_translate(cr, inset, inset);
    arrowShape(cr, c.w - 2 * inset, c.h - 2 * inset);
    vgradient(cr, 0, c.h, fill, {fill.r * 0.75, fill.g * 0.75, fill.b * 0.75});
    cairo_fill_preserve(cr);
    set(cr, {fill.r * 0.5, fill.g * 0.5, fill.b * 0.5});
    cairo_set_line_width(cr, inset * 0.6);
    // Round joins keep the outline short at the sharp corners, where mitred ones would run out
    // towards the picture's edge.
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

// ---------------------------------------------------------------------------------------------
// Notation (iPhone units; the view is 85 x 284)

void drawNotation(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string part = c.arg(1);
    if (part == "staff") {
        useUnits(c, 85, 284);
        roundRect(cr, 0, 0, 85, 284, 6);
        set(cr, kPanel, 0.35);
        cairo_fill(cr);
        set(cr, kLight, 0.85);
        // Lines through the heads' centres: a head's top is at y, its centre at y + 6.5.
        const double treble[] = {105, 93, 81, 69, 57}, bass[] = {220, 208, 196, 184, 172};
        for (double y : treble) {
            // A line one unit thick from y + 6 to y + 7 has its middle at y + 6.5. For y 105 that
            // is 111.5, the centre of a head placed there.
            cairo_rectangle(cr, 4, y + 6, 78, 1);
        }
        for (double y : bass) cairo_rectangle(cr, 4, y + 6, 78, 1);
        cairo_fill(cr);
        // The joining line runs from 63, the top of the highest treble line (57 + 6), to 227, the
        // bottom of the lowest bass line (220 + 7).
        cairo_rectangle(cr, 4, 63, 1, 226 + 1 - 63);
        cairo_fill(cr);
        // Treble clef curling round the G line (y 99), bass clef round the F line (y 190).
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_width(cr, 2);
        // The treble clef is one unbroken stroke: the hook at the foot, the stem upwards, the loop
        // at the top and then the curl inwards. Each curve starts where the last one ended, so
        // moving one point means moving its neighbour too.
        cairo_move_to(cr, 14, 126);
        cairo_curve_to(cr, 14, 131, 20, 131, 20, 125);
        cairo_line_to(cr, 17, 50);
        cairo_curve_to(cr, 27, 56, 26, 70, 11, 88);
        cairo_curve_to(cr, 3, 98, 8, 110, 18, 110);
        cairo_curve_to(cr, 27, 110, 27, 96, 18, 95);
        cairo_curve_to(cr, 12, 95, 11, 103, 16, 104);
        cairo_stroke(cr);
        cairo_arc(cr, 8, 190, 2.6, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_move_to(cr, 6, 189);
        cairo_curve_to(cr, 7, 180, 22, 179, 22, 191);
        cairo_curve_to(cr, 22, 202, 14, 210, 6, 213);
        cairo_stroke(cr);
        // The bass clef's two dots lie 5 units above and below the F line at y 190.
        cairo_arc(cr, 27, 185, 1.6, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_arc(cr, 27, 195, 1.6, 0, 2 * M_PI);
        cairo_fill(cr);
        return;
    }
    // Drawn in iPhone units; the iPad pictures are twice the size.
    static const std::map<std::string, std::pair<double, double>> base = {
        {"note", {18, 13}}, {"8va", {40, 20}}, {"8vb", {40, 20}}, {"sharp", {14, 33}}, {"flat", {12, 26}}, {"ledger", {30, 1}}};
    // The table gives each part its base size and also serves as the list of valid names. The
    // exception for an unknown one reaches main, which adds the row's line.
    auto b = base.find(part);
    if (b == base.end()) throw std::runtime_error("unknown notation part " + part);
    // From here on w and h are the part's design units, not the picture's size in c.w and c.h.
    const double w = b->second.first, h = b->second.second;
    useUnits(c, w, h);
    set(cr, kLight);
    if (part == "note") {
        // A whole note: an oval ring, thick at the sides.
        cairo_save(cr);
        cairo_translate(cr, w / 2, h / 2);
        // A unit circle under this scale becomes an ellipse that stops half a unit short of each
        // edge. The matrix is restored before the fill, and the path keeps its shape.
        cairo_scale(cr, w / 2 - 0.5, h / 2 - 0.5);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_save(cr);
        cairo_translate(cr, w / 2, h / 2);
        cairo_rotate(cr, -0.6);
        cairo_scale(cr, w * 0.2, h * 0.26);
        // The hole is a smaller ellipse tilted by 0.6 radians, about 34 degrees,
        // counter-clockwise. The line joining it to the outer one is travelled there and back, so
        // it encloses nothing.
        cairo_arc_negative(cr, 0, 0, 1, 2 * M_PI, 0);
        cairo_restore(cr);
        // Points inside both ellipses are crossed twice and stay open under the even-odd rule,
        // which leaves the ring.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(cr);
    } else if (part == "8va" || part == "8vb") {
        text(cr, part, "Lato Bold Italic", h * 0.8, w / 2, h / 2, kLight);
    } else if (part == "sharp") {
        cairo_set_line_width(cr, 1.3);
        // The two stems are staggered: the left one begins and ends 2 units higher than the right
        // one.
        cairo_move_to(cr, w * 0.35, 1);
        cairo_line_to(cr, w * 0.35, h - 3);
        cairo_move_to(cr, w * 0.65, 3);
        cairo_line_to(cr, w * 0.65, h - 1);
        cairo_stroke(cr);
        for (double y : {h * 0.4, h * 0.66}) {
            // Each bar is a slanted four-sided shape that climbs 4 units from left to right and is
            // 3.2 thick.
            cairo_move_to(cr, 1, y + 2);
            cairo_line_to(cr, w - 1, y - 2);
            cairo_line_to(cr, w - 1, y + 1.2);
            cairo_line_to(cr, 1, y + 5.2);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
    } else if (part == "flat") {
        cairo_set_line_width(cr, 1.3);
        cairo_move_to(cr, 2, 1);
        cairo_line_to(cr, 2, h - 1);
        cairo_stroke(cr);
        // The bowl sits on the lower half, round at the top, pointed at the stem's foot.
        cairo_move_to(cr, 2, h - 1);
        cairo_curve_to(cr, w + 1, h * 0.7, w - 1, h * 0.42, 2, h * 0.6);
        cairo_line_to(cr, 2, h * 0.68);
        // This second curve returns inside the first, so the bowl is a hollow crescent that
        // narrows towards the stem's foot.
        cairo_curve_to(cr, w - 3.5, h * 0.55, w - 3, h * 0.75, 2, h - 3);
        cairo_close_path(cr);
        cairo_fill(cr);
    } else if (part == "ledger") {
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
    }
}

// ---------------------------------------------------------------------------------------------
// Stage

void drawStage(Canvas& c) {
    cairo_t* cr = c.cr;
    bool bright = c.has("bright");
    const std::string part = c.arg(1);
    if (part == "needle") {
        // The needle has its own base size with the pivot at (12.5, 337). The stage preview
        // further down moves that very point onto the dial's pivot.
        useUnits(c, 25, 337);
        RGB col = bright ? rgb(200, 40, 30) : kRed;
        cairo_move_to(cr, 10.5, 337);
        cairo_line_to(cr, 11.6, 2);
        cairo_arc(cr, 12.5, 2, 0.9, M_PI, 0);
        cairo_line_to(cr, 14.5, 337);
        cairo_close_path(cr);
        set(cr, col);
        cairo_fill(cr);
        // The counterweight near the pivot.
        roundRect(cr, 6, 300, 13, 30, 5);
        set(cr, bright ? kInk : rgb(90, 94, 100));
        cairo_fill(cr);
        return;
    }
    // The top layer: a scale over the open upper part, a solid deck below where the needle pivots.
    bool pad = c.h > 500;
    // The tablet's needle length and line scale are twice the phone's. The pivot lies below the
    // picture: 431 against a height of 320 in the phone's size.
    double cx = c.w / 2, cy = pad ? 910 : 431, len = pad ? 674 : 337, k = pad ? 2 : 1;
    RGB deck = bright ? kBrightBg : rgb(30, 31, 34), ink = bright ? kInk : kLight, muted = bright ? rgb(110, 112, 116) : kMuted;
    // Ticks: ±50 cents over ±40 degrees, just under the needle's tip.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int cents = -50; cents <= 50; cents += 5) {
        bool major = cents % 10 == 0;
        set(cr, cents == 0 ? (bright ? rgb(30, 150, 50) : kGreen) : major ? ink : muted);
        cairo_set_line_width(cr, (major ? 2.5 : 1.5) * k);
        // On the phone the ticks end at radius 325, 12 short of the needle's tip at 337, and begin
        // at 303 for the long ones and 311 for the short ones.
        tick(cr, cx, cy, cents * 0.8, len - (major ? 34 : 26) * k, len - 12 * k);
        cairo_stroke(cr);
        // Labels stand at -50, -25, 0, 25 and 50. The two at 25 belong to short ticks, and all
        // five share the radius len - 46 k so that they form one arc.
        if (cents % 25 == 0) {
            double a = cents * 0.8 * M_PI / 180, r = len - 46 * k;
            char buf[8];
            std::snprintf(buf, sizeof buf, "%+d", cents);
            text(cr, cents == 0 ? "0" : buf, "Lato", 11 * k, cx + r * std::sin(a), cy - r * std::cos(a), muted);
        }
    }
    // The deck: everything below an arc about the pivot.
    // Its top stays below the note label (y 195..280 / 438..608), whose big letters sit on the
    // open scale and never across the deck's edge.
    double deckR = len * 0.45;
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, deckR, M_PI, 2 * M_PI);
    cairo_line_to(cr, c.w, c.h);
    cairo_line_to(cr, 0, c.h);
    cairo_close_path(cr);
    // The gradient starts at the highest point of the arc, cy - deckR, so the deck's own colour is
    // seen along its upper edge.
    vgradient(cr, cy - deckR, c.h, deck, bright ? kBrightPanel : rgb(22, 22, 24));
    cairo_fill(cr);
    set(cr, bright ? rgb(150, 200, 220) : kAccent, 0.6);
    cairo_set_line_width(cr, 1.5 * k);
    cairo_arc(cr, cx, cy, deckR, M_PI * 1.08, M_PI * 1.92);
    cairo_stroke(cr);
    // A frame round the screen.
    set(cr, bright ? rgb(190, 190, 186) : rgb(50, 52, 56));
    // The outline is centred on the picture's edge, so half of it is cut off: 2 points remain
    // visible on the phone and 4 on the tablet.
    cairo_set_line_width(cr, 4 * k);
    cairo_rectangle(cr, 0, 0, c.w, c.h);
    cairo_stroke(cr);
}

// ---------------------------------------------------------------------------------------------
// Reference-pitch screen's controls

void drawWave(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string kind = c.arg(1);
    // The amplitude is 0.32 of the height either side of the middle. With 4 points free at the
    // left and right, the round caps of the 2-point line are not cut off.
    double x0 = 4, x1 = c.w - 4, ym = c.h / 2, a = c.h * 0.32;
    set(cr, kLight);
    cairo_set_line_width(cr, 2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    double w = x1 - x0;
    if (kind == "sine") {
        // Sixty-four short segments, hence 65 points, stand in for the curve. The sine is
        // subtracted because y grows downwards, so the wave first rises.
        for (int i = 0; i <= 64; ++i) {
            double t = i / 64.0;
            double y = ym - a * std::sin(t * 2 * M_PI);
            if (i == 0) cairo_move_to(cr, x0 + t * w, y);
            else cairo_line_to(cr, x0 + t * w, y);
        }
    } else if (kind == "triangle") {
        cairo_move_to(cr, x0, ym);
        cairo_line_to(cr, x0 + w * 0.25, ym - a);
        cairo_line_to(cr, x0 + w * 0.75, ym + a);
        cairo_line_to(cr, x1, ym);
    } else if (kind == "saw") {
        // Two rising ramps with a vertical drop between them, whereas the sine and the triangle
        // show a single period.
        cairo_move_to(cr, x0, ym + a);
        cairo_line_to(cr, x0 + w * 0.5, ym - a);
        cairo_line_to(cr, x0 + w * 0.5, ym + a);
        cairo_line_to(cr, x1, ym - a);
    } else {
        // The square wave is also the drawing for any other word. The upright edges at both ends
        // show that the wave goes on.
        cairo_move_to(cr, x0, ym + a);
        cairo_line_to(cr, x0, ym - a);
        cairo_line_to(cr, x0 + w * 0.5, ym - a);
        cairo_line_to(cr, x0 + w * 0.5, ym + a);
        cairo_line_to(cr, x1, ym + a);
        cairo_line_to(cr, x1, ym - a);
    }
    cairo_stroke(cr);
}

void drawSegment(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string kind = c.arg(1);
    if (kind == "divider") {
        set(cr, kLight, 0.3);
        // The divider is nothing but this colour over the full picture, whatever its size.
        cairo_paint(cr);
        return;
    }
    // The pressed state uses darker colours at both ends instead of a turned gradient, and
    // "selected" shades the accent towards a deeper blue.
    RGB top = kind == "selected" ? kAccent : kind == "high" ? kPanelDark : rgb(74, 79, 86);
    RGB bottom = kind == "selected" ? rgb(90, 150, 176) : kind == "high" ? rgb(30, 32, 35) : kPanelDark;
    // The inset of half a unit puts the one-unit outline exactly between 0 and 1, so it stays
    // sharp and wholly inside the picture.
    roundRect(cr, 0.5, 0.5, c.w - 1, c.h - 1, 6);
    vgradient(cr, 0, c.h, top, bottom);
    cairo_fill_preserve(cr);
    set(cr, rgb(20, 21, 23));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void drawStepper(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string kind = c.arg(1);
    if (kind == "left" || kind == "right") {
        set(cr, kLight);
        cairo_set_line_width(cr, std::min(c.w, c.h) * 0.14);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // dx mirrors the chevron. For "left" it is 1, so the ends lie right of the centre and the
        // tip left of it; for "right" it is -1 and the sides change over.
        double dx = kind == "left" ? 1 : -1, cx = c.w / 2, cy = c.h / 2, s = std::min(c.w, c.h) * 0.3;
        cairo_move_to(cr, cx + dx * s * 0.6, cy - s);
        cairo_line_to(cr, cx - dx * s * 0.6, cy);
        cairo_line_to(cr, cx + dx * s * 0.6, cy + s);
        cairo_stroke(cr);
        return;
    }
    bool high = c.has("high");
    roundRect(cr, 0.5, 0.5, c.w - 1, c.h - 1, c.h * 0.25);
    // The pressed state uses the same two colours the other way round, so the light seems to come
    // from below.
    vgradient(cr, 0, c.h, high ? kPanelDark : rgb(74, 79, 86), high ? rgb(74, 79, 86) : kPanelDark);
    cairo_fill_preserve(cr);
    set(cr, rgb(201, 196, 188), 0.8);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // The divider between the two halves reuses the outline's colour, which is still the source,
    // and covers the middle 60 percent of the height.
    cairo_rectangle(cr, c.w / 2 - 0.5, c.h * 0.2, 1, c.h * 0.6);
    cairo_fill(cr);
}

void drawPitchesThumb(Canvas& c) {
    cairo_t* cr = c.cr;
    // The radius follows the width alone, so the thumb needs a picture at least about as high as
    // it is wide. The remaining 8 percent at each side takes the outline.
    cairo_arc(cr, c.w / 2, c.h / 2, c.w * 0.42, 0, 2 * M_PI);
    vgradient(cr, 0, c.h, kLight, rgb(190, 196, 204));
    cairo_fill_preserve(cr);
    set(cr, kAccent);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
}

// ---------------------------------------------------------------------------------------------
// Mode chooser cards (iPhone units 229 x 118). The button's title insets put the title's centre
// about 9 units below the top of the frame (over the left third on the Advanced and Stage cards,
// the middle on the others): the top 22 units stay transparent for it, and the card with its
// illustration fills the rest, the illustration centred in the card.

void drawMode(Canvas& c) {
    cairo_t* cr = c.cr;
    useUnits(c, 229, 118);
    const std::string kind = c.arg(1);
    bool selected = c.has("selected"), bright = kind == "bright";
    // The card is 94 high, from 22 to 116. The 2 units below it leave room for the thicker outline
    // of a selected card.
    const double top = 22, bottom = 116, cardH = bottom - top;
    roundRect(cr, 3, top, 223, cardH, 12);
    vgradient(cr, top, bottom, bright ? rgb(240, 240, 236) : rgb(70, 74, 81),
              bright ? kBrightPanel : kPanelDark);
    cairo_fill_preserve(cr);
    set(cr, selected ? kAccent : rgb(20, 21, 23));
    cairo_set_line_width(cr, selected ? 3 : 1.5);
    cairo_stroke(cr);
    if (selected) {
        set(cr, kAccent, 0.9);
        // The badge is centred at (208, 38) in the card's upper right corner, and the check mark
        // is drawn over it in dark ink so that it reads on the accent.
        cairo_arc(cr, 208, top + 16, 8, 0, 2 * M_PI);
        cairo_fill(cr);
        set(cr, kInk);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 204, top + 16);
        cairo_line_to(cr, 207, top + 19.5);
        cairo_line_to(cr, 212.5, top + 12.5);
        cairo_stroke(cr);
    }
    RGB ink = bright ? kInk : kLight;
    const double cx = 114.5;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (kind == "advanced" || kind == "stage" || kind == "bright") {
        const bool advanced = kind == "advanced";
        // Advanced: a dial with a small staff beside it; Stage: a big dial with the note under it.
        const double dx = advanced ? cx - 16 : cx, cy = advanced ? bottom - 10 : bottom - 4,
                     r = advanced ? 56 : 66;
        // The clip confines ticks and needle to the card's rounded shape. The matching restore
        // removes it again, so the staff and the letter that follow are not clipped.
        cairo_save(cr);
        roundRect(cr, 3, top, 223, cardH, 12);
        cairo_clip(cr);
        for (int d = -40; d <= 40; d += 8) {
            set(cr, d == 0 ? kGreen : ink, d == 0 ? 1 : 0.8);
            cairo_set_line_width(cr, d % 16 == 0 ? 2 : 1.2);
            tick(cr, dx, cy, d, r - 10, r);
            cairo_stroke(cr);
        }
        set(cr, kRed);
        cairo_set_line_width(cr, 2.2);
        // The needle leans 14 degrees to the right and reaches 2 units past the ticks, so its tip
        // stays visible when it passes near one.
        tick(cr, dx, cy, 14, 0, r + 2);
        cairo_stroke(cr);
        cairo_restore(cr);
        if (advanced) {
            set(cr, ink, 0.8);
            for (int i = 0; i < 5; ++i) cairo_rectangle(cr, 168, top + 30 + i * 7, 26, 0.9);
            cairo_fill(cr);
            cairo_save(cr);
            cairo_translate(cr, 182, top + 40.5);
            cairo_scale(cr, 4, 3);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr);
            cairo_fill(cr);
        } else {
            text(cr, "A", "Lato Light", 26, dx - 14, cy - 24, ink);
        }
    } else {
        // Easy: the stepped needle with the dot above it.
        const double cy = bottom - 8;
        // This branch serves every kind not named above. Its ticks have one length, its needle
        // stands upright at 56, and the dot sits above the tip at a distance of 64.
        for (int d = -40; d <= 40; d += 8) {
            set(cr, d == 0 ? kGreen : ink, 0.85);
            cairo_set_line_width(cr, 2);
            tick(cr, cx, cy, d, 42, 52);
            cairo_stroke(cr);
        }
        set(cr, kAccent);
        cairo_set_line_width(cr, 3);
        tick(cr, cx, cy, 0, 0, 56);
        cairo_stroke(cr);
        set(cr, kGreen);
        cairo_arc(cr, cx, cy - 64, 4, 0, 2 * M_PI);
        cairo_fill(cr);
    }
}

// ---------------------------------------------------------------------------------------------
// Level meter (iPhone units; the view is 85 x 284, the bar at x 45..64, 0 dB at 254 high from y 246)

void drawVu(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string part = c.arg(1);
    if (part == "meter") {
        useUnits(c, 19, 127);
        // LED segments from the bottom up: green low, amber, red at the top (0 dB).
        for (int i = 0; i < 31; ++i) {
            // Segments are 3 high with a gap of 1, counted from the bottom: the first has its top
            // at y 123.5, the thirty-first at 3.5. level is the share of the bar reached once that
            // segment is lit.
            double level = (i + 1) / 31.0, y = 127 - 4 * (i + 1) + 0.5;
            // Of the 31 segments the lowest 20 are green, the next 6 amber and the top 5 red.
            RGB col = level > 0.85 ? kRed : level > 0.65 ? kAmber : kGreen;
            set(cr, col);
            cairo_rectangle(cr, 1, y, 17, 3);
            cairo_fill(cr);
        }
        return;
    }
    useUnits(c, 85, 284);
    roundRect(cr, 0, 0, 85, 284, 6);
    set(cr, kPanel, 0.35);
    cairo_fill(cr);
    set(cr, kBackground);
    // A dark recess for the bar, one unit wider at each side and two units longer at each end than
    // the 19 x 127 meter picture that lies from y 119 to 246.
    cairo_rectangle(cr, 44, 117, 21, 131);
    cairo_fill(cr);
    for (int db = -50; db <= 0; db += 10) {
        // The scale is linear in decibels over 127 units: -50 falls on y 246, -20 on 169.8 and 0
        // on 119, so the marks match the meter's length.
        double hgt = db / 50.0 * 127 + 127, y = 246 - hgt;
        set(cr, kMuted);
        cairo_rectangle(cr, 66, y - 0.5, 5, 1);
        cairo_fill(cr);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%d", db);
        text(cr, buf, "Lato", 7, 73, y, kMuted, -1);
    }
    text(cr, "dB", "Lato Light", 8, 54, 262, kMuted);
}

// ---------------------------------------------------------------------------------------------
// Easy instrument panel (iPhone units; the panel is 175 x 284)

// The panel's target text ("Your target is" and the note, the top 72 points) sits over the
// instrument: a dark backing keeps it readable whatever is drawn under it.
void targetBacking(cairo_t* cr) {
    // It has to be drawn after the instrument to darken it, which is why both callers call it
    // last. At 0.78 opacity the head still shows through.
    roundRect(cr, 4, 4, 167, 66, 8);
    set(cr, rgb(28, 28, 30), 0.78);
    cairo_fill(cr);
}

// The body below the neck (its upper bouts), so the instrument fills the panel's lower half.
void instrumentBody(cairo_t* cr, const std::string& outline, double cx, double neckW) {
    const bool violin = outline == "violin", banjo = outline == "banjo";
    // The body is wider than the neck by a fixed amount but never more than 168 in all, which fits
    // the 175-wide panel. A 60-wide guitar neck asks for 92 a side and gets 84; a 50-wide violin
    // neck gets 73.
    const double top = 176, halfW = std::min(84.0, neckW / 2 + (violin ? 48 : 62));
    cairo_new_path(cr);
    if (banjo) {
        // The banjo's drum is a full circle of radius 92 centred at y 272, so the panel's edges
        // cut it off at the bottom and the sides. It returns here because the wooden outline below
        // does not apply.
        cairo_arc(cr, cx, top + 96, 92, 0, 2 * M_PI);
        set(cr, rgb(226, 220, 200));
        cairo_fill_preserve(cr);
        set(cr, rgb(150, 150, 146));
        cairo_set_line_width(cr, 5);
        cairo_stroke(cr);
        return;
    }
    cairo_move_to(cr, cx - neckW / 2, top);
    cairo_curve_to(cr, cx - halfW * 0.7, top - 2, cx - halfW, top + 24, cx - halfW, top + 70);
    // The sides run straight down to the panel's lower edge, where the body is simply cut. The
    // curve on the right mirrors the one on the left about cx.
    cairo_line_to(cr, cx - halfW, 284);
    cairo_line_to(cr, cx + halfW, 284);
    cairo_line_to(cr, cx + halfW, top + 70);
    cairo_curve_to(cr, cx + halfW, top + 24, cx + halfW * 0.7, top - 2, cx + neckW / 2, top);
    cairo_close_path(cr);
    if (violin)
        vgradient(cr, top, 284, rgb(150, 70, 36), rgb(100, 42, 22));
    else
        vgradient(cr, top, 284, rgb(196, 150, 96), rgb(150, 104, 64));
    cairo_fill_preserve(cr);
    set(cr, violin ? rgb(60, 26, 14) : rgb(90, 60, 36));
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    if (!violin) {
        // The sound hole, just under the end of the neck.
        cairo_arc(cr, cx, top + 68, std::min(26.0, halfW * 0.42), 0, 2 * M_PI);
        set(cr, rgb(40, 28, 20));
        cairo_fill(cr);
    } else {
        set(cr, rgb(40, 18, 10));
        cairo_set_line_width(cr, 2.4);
        // Both sound holes come from one curve; side changes its sign about the middle. They start
        // at half of halfW, away from the neck that is later drawn over the centre.
        for (int side : {-1, 1}) {
            cairo_move_to(cr, cx + side * halfW * 0.5, top + 52);
            cairo_curve_to(cr, cx + side * halfW * 0.62, top + 70, cx + side * halfW * 0.4, top + 84,
                           cx + side * halfW * 0.52, top + 100);
            cairo_stroke(cr);
        }
    }
}

void drawPanel(Canvas& c) {
    cairo_t* cr = c.cr;
    const std::string part = c.arg(1);
    if (part == "highlight") {
        useUnits(c, 14, 284);
        cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 14, 0);
        // The glow keeps one colour and varies only the opacity, 0 at the edges and 0.55 in the
        // middle, so it has no visible border over the strings.
        cairo_pattern_add_color_stop_rgba(p, 0, kAccent.r, kAccent.g, kAccent.b, 0);
        cairo_pattern_add_color_stop_rgba(p, 0.5, kAccent.r, kAccent.g, kAccent.b, 0.55);
        cairo_pattern_add_color_stop_rgba(p, 1, kAccent.r, kAccent.g, kAccent.b, 0);
        cairo_set_source(cr, p);
        // It stops at y 232, just inside the strip of string controls that starts at 228.
        cairo_rectangle(cr, 0, 0, 14, 232);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
        return;
    }
    if (part == "play") {
        bool high = c.has("high");
        double s = std::min(c.w, c.h);
        cairo_arc(cr, c.w / 2, c.h / 2, s * 0.44, 0, 2 * M_PI);
        set(cr, high ? kAccent : kPanel);
        cairo_fill_preserve(cr);
        set(cr, kAccent);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        cairo_save(cr);
        // The triangle spans -0.12 s to 0.22 s about the middle. A triangle's weight lies a third
        // of the way from its base, so this shift to the right makes it look centred.
        cairo_translate(cr, c.w / 2 - s * 0.12, c.h / 2 - s * 0.2);
        arrowShape(cr, s * 0.34, s * 0.4);
        cairo_restore(cr);
        set(cr, high ? kInk : kLight);
        cairo_fill(cr);
        return;
    }
    useUnits(c, 175, 284);
    if (part == "strings" || part == "windcontrols") {
        // The strip for wind instruments starts higher and is 92 high instead of 54; both end 2
        // units above the panel's lower edge.
        double top = part == "strings" ? 228 : 190;
        roundRect(cr, 2, top, 171, 284 - top - 2, 8);
        vgradient(cr, top, 284, rgb(70, 66, 61), rgb(46, 43, 40), 0.95, 0.95);
        cairo_fill(cr);
        set(cr, rgb(201, 196, 188), 0.5);
        cairo_rectangle(cr, 8, top + 1, 159, 1);
        cairo_fill(cr);
        return;
    }
    if (part == "chromatic") {
        // The twelve notes round a circle: every instrument, chromatically. The black keys are dots,
        // not names: a name drawn here could not follow the notation chosen (C♯ or D♭).
        const char* names[] = {"C", "", "D", "", "E", "F", "", "G", "", "A", "", "B"};
        // Centred on the "Instrument Tunings" caption (left-aligned at x 40, y 109..132, about 105
        // wide), with the ring of names far enough out that the caption fits inside it.
        double cx = 92.5, cy = 120.5, r = 69;
        set(cr, kLight, 0.15);
        cairo_arc(cr, cx, cy, r + 11, 0, 2 * M_PI);
        cairo_fill(cr);
        set(cr, kAccent, 0.6);
        cairo_set_line_width(cr, 1.2);
        cairo_arc(cr, cx, cy, r + 11, 0, 2 * M_PI);
        cairo_stroke(cr);
        for (int i = 0; i < 12; ++i) {
            // Each semitone takes 30 degrees clockwise from C at the top, so G, with index 7,
            // stands at 210 degrees.
            double a = i * M_PI / 6;
            const double x = cx + r * std::sin(a), y = cy - r * std::cos(a);
            if (*names[i]) {
                text(cr, names[i], "Lato", 14, x, y, kLight);
            } else {
                set(cr, kMuted);
                cairo_arc(cr, x, y, 2.5, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        }
        return;
    }
    if (part == "wind") {
        // A saxophone: the neck, the body with keys and the bell.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        set(cr, rgb(214, 178, 92));
        cairo_set_line_width(cr, 4);
        cairo_move_to(cr, 58, 24);
        cairo_curve_to(cr, 70, 14, 92, 18, 96, 40);
        cairo_stroke(cr);
        // The outline goes down the right side of the body, round the bow, up to the bell and back
        // along the inner edge. Its points must stay in that order, since one fill paints the
        // whole shape.
        cairo_move_to(cr, 90, 40);
        cairo_line_to(cr, 104, 40);
        cairo_line_to(cr, 110, 150);
        cairo_curve_to(cr, 112, 176, 98, 186, 84, 178);
        cairo_line_to(cr, 70, 150);
        cairo_line_to(cr, 60, 140);
        cairo_line_to(cr, 80, 138);
        cairo_line_to(cr, 90, 158);
        cairo_curve_to(cr, 96, 166, 100, 162, 98, 152);
        cairo_line_to(cr, 90, 40);
        cairo_close_path(cr);
        vgradient(cr, 40, 180, rgb(232, 196, 110), rgb(170, 128, 50));
        cairo_fill(cr);
        set(cr, rgb(250, 240, 210));
        for (int i = 0; i < 6; ++i) {
            // The keys move right by 0.8 for every 14 down, which keeps them on the slightly
            // slanted tube.
            cairo_arc(cr, 98 + i * 0.8, 58 + i * 14, 3, 0, 2 * M_PI);
            cairo_fill(cr);
        }
        // The backing covers y 4 to 70, so it darkens the neck and the first key, while the bow
        // and the bell stay in full colour.
        targetBacking(cr);
        return;
    }
}

// An instrument's head and neck, its strings at the catalogue's positions.
void drawInstrument(Canvas& c) {
    cairo_t* cr = c.cr;
    useUnits(c, 175, 284);
    // The word after the colon must match a name in the instrument table exactly. If it does not,
    // the exception stops the run instead of leaving an instrument without strings.
    auto it = c.instruments->find(c.arg(1));
    if (it == c.instruments->end()) throw std::runtime_error("no row in instruments.txt for " + c.arg(1));
    const Instrument& ins = it->second;
    const std::string& o = ins.outline;
    std::vector<double> xs;
    // With a leftMost of 40 and an offset of 15, the strings are centred at 47, 62, 77 and so on.
    for (int n = 0; n < ins.strings; ++n) xs.push_back(ins.leftMost + n * ins.offset + 7);
    // The neck reaches 12 units beyond the outer strings. Six strings from 47 to 122 give a neck
    // from 35 to 134. The nut at y 112 is the height where head and neck meet.
    double left = xs.front() - 12, right = xs.back() + 12, nut = 112;
    bool violin = o == "violin";
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The body is drawn before the neck, which then covers its middle down to the lower edge.
    instrumentBody(cr, o, (left + right) / 2, right - left);
    // The neck: wood, with frets (none on the violin family).
    cairo_rectangle(cr, left, nut, right - left, 284 - nut);
    vgradient(cr, nut, 284, violin ? rgb(40, 34, 30) : rgb(70, 50, 36), violin ? rgb(26, 22, 20) : rgb(52, 36, 26));
    cairo_fill(cr);
    if (!violin) {
        set(cr, rgb(200, 200, 196), 0.8);
        double y = nut;
        for (int f = 1; f <= 6; ++f) {
            // Every fret space is 0.944 times the one above, close to the twelfth root of one half
            // that real frets follow. From the nut at 112 they fall at 146, 178.1, 208.4, 237 and
            // 264; the sixth would be at 289.5 and is dropped.
            y += 34 * std::pow(0.944, f - 1);
            if (y > 284) break;
            cairo_rectangle(cr, left, y, right - left, 1.6);
        }
        cairo_fill(cr);
        set(cr, kLight, 0.7);
        for (double yy : {nut + 52.0, nut + 118.0}) {
            if (yy < 284) {
                cairo_arc(cr, (left + right) / 2, yy, 2.4, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        }
    }
    set(cr, rgb(236, 230, 214));  // the nut
    // The nut starts 3 units above the neck and overlaps it by one, so no gap shows between head
    // and neck.
    cairo_rectangle(cr, left, nut - 3, right - left, 4);
    cairo_fill(cr);
    // The head.
    double hw = right - left, cx = (left + right) / 2;
    // The order of this list matters, as the strings find their pegs by index: from top to bottom
    // on the violin head, otherwise the left side from top to bottom and then the right side
    // likewise.
    std::vector<std::pair<double, double>> pegs;  // peg positions the strings run to
    cairo_new_path(cr);
    if (violin) {
        // Pegbox and scroll.
        cairo_rectangle(cr, cx - hw * 0.32, 38, hw * 0.64, nut - 38);
        cairo_arc(cr, cx, 30, hw * 0.3, 0, 2 * M_PI);
        set(cr, kWood);
        cairo_fill(cr);
        set(cr, kWoodDark);
        cairo_set_line_width(cr, 2);
        // The scroll is suggested by open arcs of 288 degrees that shrink by 5 each time while
        // their centres move to the right.
        for (double r = hw * 0.26; r > 3; r -= 5) {
            cairo_arc(cr, cx + (hw * 0.26 - r) * 0.3, 30, r, 0, 1.6 * M_PI);
            cairo_stroke(cr);
        }
        for (int i = 0; i < ins.strings; ++i) {
            // The pegs are 14 apart, or closer when there are many: four strings give 52, 66, 80
            // and 94, six give steps of 11.2 and end at 108. The max keeps a single string from
            // dividing by zero.
            double y = 52 + i * std::min(14.0, 56.0 / std::max(1, ins.strings - 1));  // above the nut
            bool leftSide = i % 2 == 0;
            // The string ends in the middle of the pegbox, although the peg's handle sticks out at
            // alternating sides.
            pegs.push_back({cx, y});
            set(cr, rgb(30, 26, 24));
            roundRect(cr, leftSide ? cx - hw * 0.32 - 16 : cx + hw * 0.32, y - 3, 16, 6, 3);
            cairo_fill(cr);
        }
    } else {
        double top = o == "bass" ? 14 : o == "ukulele" ? 56 : 26;
        double flare = o == "bass" ? 8 : 14;
        cairo_move_to(cr, left, nut);
        cairo_line_to(cr, left - flare, top + 10);
        // The top edge rises towards the right, so the head is slightly slanted. The sides lean
        // inwards from the flare to the width of the neck at the nut.
        cairo_curve_to(cr, left - flare, top, right + flare, top - 8, right + flare, top + 6);
        cairo_line_to(cr, right, nut);
        cairo_close_path(cr);
        vgradient(cr, top, nut, kWood, kWoodDark);
        cairo_fill(cr);
        // Instruments with double courses need two pegs for each string in the table, so six
        // strings on "guitar12" become twelve pegs.
        int n = (o == "guitar12" || o == "mandolin") ? ins.strings * 2 : ins.strings;
        bool inLine = o == "bass";
        int perSide = inLine ? n : (n + 1) / 2;
        int fifth = o == "banjo" ? 1 : 0;
        int onHead = n - fifth;
        // The count is taken again from the pegs that really sit on the head. A five-string banjo
        // has four there and so two a side; with an odd number the left side gets the extra one.
        if (!inLine) perSide = (onHead + 1) / 2;
        for (int i = 0; i < onHead; ++i) {
            bool leftSide = inLine ? true : i < perSide;
            int row = inLine ? i : (leftSide ? i : i - perSide);
            int rows = inLine ? onHead : perSide;
            // Rows spread evenly from 14 below the top to 10 above the nut. With the top at 26 and
            // three rows that is 40, 71 and 102; a lone peg goes to the middle, which also avoids
            // a division by zero.
            double y = top + 14 + (nut - top - 24) * (rows > 1 ? double(row) / (rows - 1) : 0.5);
            // The peg follows the leaning edge of the head: the flare shrinks in proportion from
            // its full size at the top to nothing at the nut, and 2 units are added outwards.
            double x = leftSide ? left - flare * (1 - (y - top) / (nut - top)) - 2 : right + flare * (1 - (y - top) / (nut - top)) + 2;
            set(cr, rgb(214, 214, 210));
            cairo_arc(cr, leftSide ? x - 7 : x + 7, y, 5, 0, 2 * M_PI);
            cairo_fill(cr);
            // The string's end is 6 units inside the edge, on the face of the head, while the
            // button was drawn 7 units outside it.
            pegs.push_back({leftSide ? x + 6 : x - 6, y});
        }
        if (fifth) {
            // The banjo's short fifth string starts at a peg on the side of the neck.
            set(cr, rgb(214, 214, 210));
            // This peg is not added to the list, because its string ends here at y 190 and never
            // reaches the head. The height must agree with the one used for the strings below.
            cairo_arc(cr, left - 8, 190, 5, 0, 2 * M_PI);
            cairo_fill(cr);
        }
        (void)perSide;
    }
    // Strings: from the pegs over the nut and down the neck, heavier for lower strings.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Physical strings left to right (a course of two on the 12-string and the mandolin). Each runs
    // to a peg without crossing its neighbours: the outer strings to the pegs nearest the nut.
    bool doubled = o == "guitar12" || o == "mandolin";
    // A single drawn string, so a double course counts as two. fifth marks the banjo's short
    // string, which stops at its own peg and takes no peg on the head.
    struct Str {
        double x, width;
        bool fifth;
    };
    std::vector<Str> all;
    for (int n = 0; n < ins.strings; ++n) {
        // Widths fall evenly from 2.4 at the first string to 1.0 at the last, so the leftmost is
        // taken as the lowest. One string alone gets 2.4, and the max avoids dividing by zero.
        double width = 2.4 - 1.4 * n / std::max(1, ins.strings - 1);
        bool fifth = o == "banjo" && n == 0;
        if (doubled) {
            // The two strings of a course lie 2 units either side of the table's position, the
            // second one thinner by a fifth.
            all.push_back({xs[n] - 2, width, false});
            all.push_back({xs[n] + 2, width * 0.8, false});
        } else {
            all.push_back({xs[n], width, fifth});
        }
    }
    // Strings without the short fifth, in the same left-to-right order, so that their indices
    // match the pegs on the head.
    std::vector<Str> headed;
    for (const auto& st : all)
        if (!st.fifth) headed.push_back(st);
    int total = int(headed.size()), half = (total + 1) / 2;
    set(cr, rgb(226, 222, 206));
    // First the straight part of every string, from the lower edge up to the nut or to the fifth
    // string's peg. The part on the head follows in the next loop.
    for (const auto& st : all) {
        cairo_set_line_width(cr, st.width);
        cairo_move_to(cr, st.x, 284);
        cairo_line_to(cr, st.x, st.fifth ? 190 : nut);
        cairo_stroke(cr);
    }
    for (int i = 0; i < total; ++i) {
        // With six strings and three pegs a side, strings 0, 1 and 2 take pegs 2, 1 and 0, and
        // strings 3, 4 and 5 take pegs 3, 4 and 5. The outermost string thus goes to the lowest
        // peg on each side. On a bass with four strings, string 0 takes peg 3 and string 3 takes
        // peg 0.
        size_t pi = o == "bass" ? size_t(total - 1 - i) : i < half ? size_t(half - 1 - i) : size_t(i);
        // On the violin head the strings take the pegs simply from top to bottom.
        if (violin) pi = size_t(i);
        if (pi >= pegs.size()) continue;
        cairo_set_line_width(cr, headed[size_t(i)].width);
        cairo_move_to(cr, headed[size_t(i)].x, nut);
        cairo_line_to(cr, pegs[pi].first, pegs[pi].second);
        cairo_stroke(cr);
    }
    targetBacking(cr);
}

// ---------------------------------------------------------------------------------------------
// "Settings & More" icons (34 x 30 points) and the pictures of the information screens

void envelope(cairo_t* cr, double x, double y, double w, double h) {
    // Colour and line width come from the caller. The flap is a second stroke from both upper
    // corners to a point a little below the middle.
    roundRect(cr, x, y, w, h, 2);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 1, y + 1);
    cairo_line_to(cr, x + w / 2, y + h * 0.55);
    cairo_line_to(cr, x + w - 1, y + 1);
    cairo_stroke(cr);
}

void drawMoreIcon(Canvas& c) {
    cairo_t* cr = c.cr;
    useUnits(c, 34, 30);
    const std::string kind = c.arg(1);
    // These settings are shared by the outlined icons. A branch that wants a second colour changes
    // it after its first shape, so the order within a branch matters.
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    set(cr, kAccent);
    if (kind == "help") {
        cairo_arc(cr, 17, 15, 12, 0, 2 * M_PI);
        cairo_stroke(cr);
        text(cr, "?", "Lato Bold", 16, 17, 15, kAccent);
    } else if (kind == "brisel") {
        roundRect(cr, 6, 2, 22, 26, 6);
        cairo_fill(cr);
        // The letter is drawn in the dark ink over a plate already filled with the accent; in the
        // accent it would disappear.
        text(cr, "B", "Lato Black", 18, 17, 15, kInk);
    } else if (kind == "newsletter") {
        envelope(cr, 5, 6, 24, 17);
        cairo_arc(cr, 27, 7, 4, 0, 2 * M_PI);
        set(cr, kRed);
        cairo_fill(cr);
    } else if (kind == "facebook") {
        roundRect(cr, 5, 1, 24, 28, 5);
        cairo_fill(cr);
        text(cr, "f", "Lato Black", 22, 19, 17, kInk);
    } else if (kind == "twitter") {
        // A small bird.
        cairo_move_to(cr, 4, 22);
        cairo_curve_to(cr, 14, 26, 26, 20, 27, 9);
        cairo_line_to(cr, 30, 6);
        cairo_line_to(cr, 26, 6);
        cairo_curve_to(cr, 22, 2, 15, 5, 17, 11);
        cairo_curve_to(cr, 12, 11, 8, 8, 6, 5);
        cairo_curve_to(cr, 5, 9, 6, 13, 9, 15);
        cairo_curve_to(cr, 8, 18, 6, 20, 4, 22);
        cairo_close_path(cr);
        cairo_fill(cr);
    } else if (kind == "review") {
        cairo_new_path(cr);
        for (int i = 0; i < 10; ++i) {
            // Ten corners 36 degrees apart, alternating between radius 13 and 5.5, make a
            // five-pointed star. Subtracting a quarter turn puts the first point at the top.
            double r = i % 2 ? 5.5 : 13, a = i * M_PI / 5 - M_PI / 2;
            // After cairo_new_path there is no current point, so the first cairo_line_to only sets
            // the start.
            cairo_line_to(cr, 17 + r * std::cos(a), 16 + r * std::sin(a));
        }
        cairo_close_path(cr);
        set(cr, kAmber);
        cairo_fill(cr);
    } else if (kind == "gift") {
        cairo_rectangle(cr, 6, 11, 22, 16);
        cairo_rectangle(cr, 4, 7, 26, 5);
        cairo_stroke(cr);
        cairo_move_to(cr, 17, 7);
        cairo_line_to(cr, 17, 27);
        cairo_stroke(cr);
        cairo_move_to(cr, 17, 7);
        // Both loops of the bow leave from the middle of the lid and come back to it, the second
        // mirroring the first about x 17.
        cairo_curve_to(cr, 10, 0, 7, 6, 17, 7);
        cairo_curve_to(cr, 27, 6, 24, 0, 17, 7);
        cairo_stroke(cr);
    } else if (kind == "message") {
        cairo_save(cr);
        cairo_translate(cr, 17, 13);
        cairo_scale(cr, 13, 10);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_fill(cr);
        cairo_move_to(cr, 9, 19);
        cairo_line_to(cr, 6, 27);
        cairo_line_to(cr, 15, 22);
        // The tail is an open path of three points that the fill closes by itself. It overlaps the
        // bubble, so the two read as one shape.
        cairo_fill(cr);
    } else if (kind == "email") {
        envelope(cr, 4, 6, 26, 18);
    } else if (kind == "website") {
        cairo_arc(cr, 17, 15, 12, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_save(cr);
        cairo_translate(cr, 17, 15);
        cairo_scale(cr, 5, 12);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        // The matrix is restored before the stroke so that the line keeps an even width. Stroked
        // under the scale of 5 by 12, the ellipse would have thick and thin parts.
        cairo_restore(cr);
        cairo_stroke(cr);
        cairo_move_to(cr, 5, 15);
        cairo_line_to(cr, 29, 15);
        // The two parallels lie 6 above and below the centre, where a circle of radius 12 is about
        // 10.4 wide to each side. Ending at 10 they stay just inside it.
        cairo_move_to(cr, 7, 9);
        cairo_line_to(cr, 27, 9);
        cairo_move_to(cr, 7, 21);
        cairo_line_to(cr, 27, 21);
        cairo_stroke(cr);
    } else if (kind == "instagram") {
        roundRect(cr, 5, 3, 24, 24, 7);
        cairo_stroke(cr);
        cairo_arc(cr, 17, 15, 6, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_arc(cr, 24, 8, 1.5, 0, 2 * M_PI);
        cairo_fill(cr);
    } else if (kind == "youtube") {
        roundRect(cr, 2, 5, 30, 20, 6);
        set(cr, kRed);
        cairo_fill(cr);
        cairo_save(cr);
        cairo_translate(cr, 14, 10);
        arrowShape(cr, 9, 10);
        cairo_restore(cr);
        set(cr, kLight);
        cairo_fill(cr);
    } else {
        // An icon name that is not listed stops the run with the row's line, so a misspelt name
        // cannot pass as an empty icon.
        throw std::runtime_error("unknown icon " + kind);
    }
}

// The other applications' icons: the tuner's dial on a rounded square.
void drawAppIcon(Canvas& c) {
    cairo_t* cr = c.cr;
    useUnits(c, 40, 40);
    // The "pad" icon differs in a lighter top, a needle leaning left instead of right and the
    // letters in the corner.
    bool pad = c.has("pad");
    roundRect(cr, 1, 1, 38, 38, 9);
    vgradient(cr, 1, 39, pad ? rgb(70, 74, 81) : rgb(52, 55, 60), rgb(24, 24, 25));
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int d = -40; d <= 40; d += 10) {
        set(cr, d == 0 ? kGreen : kLight, 0.9);
        cairo_set_line_width(cr, 1.2);
        tick(cr, 20, 32, d, 16, 21);
        cairo_stroke(cr);
    }
    set(cr, kAccent);
    cairo_set_line_width(cr, 2);
    tick(cr, 20, 32, pad ? -12 : 12, 0, 22);
    cairo_stroke(cr);
    if (pad) text(cr, "HD", "Lato Bold", 7, 31, 8, kAccent);
}

// Paragraph text wrapped to `width`; answers the height used.
double paragraph(cairo_t* cr, const std::string& s, const char* family, double size, double x, double y, double width,
                 RGB c) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72);
    PangoFontDescription* d = pango_font_description_from_string(family);
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    // Setting a width is what makes Pango wrap at all. It is given in Pango units, so 424 becomes
    // 434176.
    pango_layout_set_width(layout, int(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    // Adds 0.3 of the text size between lines, so size 15 gets 4.5 extra.
    pango_layout_set_spacing(layout, int(size * 0.3 * PANGO_SCALE));
    pango_layout_set_text(layout, s.c_str(), -1);
    set(cr, c);
    // Here (x, y) is the top left corner, unlike text(), which centres on y. This lets the caller
    // stack paragraphs by adding the returned heights.
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout, &ink, &logical);
    g_object_unref(layout);
    return logical.height / double(PANGO_SCALE);
}

// Draws another drawing of this table into the rectangle (x, y, w, h).
void inset(Canvas& c, const std::string& drawing, double w, double h, double x, double y, double dw, double dh,
           const std::function<void(Canvas&)>& fn) {
    cairo_save(c.cr);
    cairo_translate(c.cr, x, y);
    // The drawing's own w x h units are fitted to dw x dh. The clip comes after the scale, so its
    // rectangle is given in the drawing's units and keeps the drawing from spilling over the text.
    cairo_scale(c.cr, dw / w, dh / h);
    cairo_rectangle(c.cr, 0, 0, w, h);
    cairo_clip(c.cr);
    // The inner canvas draws on the same context, so the restore at the end is what returns the
    // page's coordinates to the caller.
    Canvas sub{c.cr, w, h, {}, c.instruments};
    std::string part;
    std::istringstream in(drawing);
    while (std::getline(in, part, ':')) sub.args.push_back(part);
    fn(sub);
    cairo_restore(c.cr);
}

// The instructions: one long picture (480 points wide) that the Instructions screen scrolls.
void drawInstructions(Canvas& c) {
    cairo_t* cr = c.cr;
    // The text column follows the row's width: at 480 points it is 424 wide.
    const double W = c.w, margin = 28, textW = W - 2 * margin;
    set(cr, rgb(55, 91, 118));
    cairo_paint(cr);
    // y is the pen's height on the page. Each block adds the height it really used plus a gap, so
    // longer text pushes everything below it down.
    double y = 34;
    y += paragraph(cr, "How to tune with Dudir", "Lato Light", 30, margin, y, textW, kLight) + 10;
    y += paragraph(cr,
                   "Play one note at a time, close to the microphone or through your audio interface. Dudir "
                   "finds the nearest note, its octave and how far you are from it in cents (a hundredth of a "
                   "half step).",
                   "Lato", 15, margin, y, textW, kLight) +
         24;
    // drawing names an entry in the previews map, and w and h are that preview's design size. A
    // section whose drawing is empty consists of text alone, and its size is not used.
    struct Section {
        const char* title;
        const char* body;
        std::string drawing;
        double w, h;
    } sections[] = {
        {"Easy mode",
         "Choose your instrument and tuning under Instrument Tunings in Settings & More (the button with "
         "three dots). The needle jumps towards the side your string is off: to the left when it is flat, "
         "to the right when it is sharp. A red arrow shows which "
         "way to turn the peg; two green arrows and the lit dot mean you are in tune. Step through the strings "
         "with the arrows under the instrument and play each string's reference tone with the play button.",
         "easy", 292, 190},
        {"Advanced mode",
         "The needle turns smoothly, 0.8 degrees per cent, up to 50 cents either way. You also see the "
         "frequency in Hz, the error in cents, the note on the grand staff and the input level. Tap the small "
         "button at the top left of the dial to show the target pitches of your tuning.",
         "dial:background", 292, 190},
        {"Stage mode",
         "A full-screen needle and a large note name you can read from a distance, in a dark look for dim "
         "stages and a bright look for daylight.",
         "stage:top", 568, 320},
        {"Reference pitches",
         "The tuning-fork button opens the reference pitches: pick a note and an octave, choose a sine, "
         "triangle, sawtooth or square wave, and switch the sound on.",
         "", 0, 0},
        {"Settings & More",
         "Calibrate concert A between 380 and 480 Hz, choose a temperament (or make your own from twelve "
         "offsets), set a transposition for capo or tuned-down playing, choose sharps, flats or both, and "
         "pick the audio input.",
         "", 0, 0},
        {"Tips",
         "Let the string ring: pluck firmly, then watch the needle settle. Tune up to the note rather than "
         "down to it, so the string holds its pitch. Quiet rooms help; the tuner ignores sounds below about "
         "-50 dB.",
         "", 0, 0},
    };
    // The keys have to match the drawing names in the sections. A name without an entry makes at()
    // throw, which main reports like any other failed drawing.
    const std::map<std::string, std::function<void(Canvas&)>> previews = {
        {"easy",
         [](Canvas& s) {
             // The order is that of the real screen: face, needle, then the bezel that hides the
             // needle's lower end. Each layer gets its own save and restore so that the needle's
             // clip does not affect the next one.
             for (const char* layer : {"A", "Bbottom", "C"}) {
                 Canvas l = s;
                 l.args = {"easy", layer};
                 cairo_save(s.cr);
                 if (std::string(layer) == "Bbottom") {
                     // Only the needle's shape shows this layer, turned by 16 degrees.
                     cairo_save(s.cr);
                     cairo_translate(s.cr, 146, 249);
                     cairo_rotate(s.cr, 16 * M_PI / 180);
                     cairo_move_to(s.cr, -3.7, 0);
                     cairo_line_to(s.cr, -1.2, -213);
                     cairo_line_to(s.cr, 1.2, -213);
                     cairo_line_to(s.cr, 3.7, 0);
                     cairo_close_path(s.cr);
                     // The turned outline stays in the path when the rotation is undone. The clip
                     // therefore has the needle's shape, while the colours are drawn in the dial's
                     // normal position.
                     cairo_restore(s.cr);
                     cairo_clip(s.cr);
                 }
                 drawEasy(l);
                 cairo_restore(s.cr);
             }
             Canvas top = s;
             top.args = {"dial", "top"};
             drawDial(top);
         }},
        {"dial:background",
         [](Canvas& s) {
             // The inset has already split "dial:background" into words, so drawDial sees neither
             // "needle" nor "top" and draws the face.
             drawDial(s);
             // The needle at +15 cents (12 degrees) about the hub.
             cairo_save(s.cr);
             cairo_translate(s.cr, 146, 173);
             cairo_rotate(s.cr, 12 * M_PI / 180);
             // Read from the last step to the first: the needle's pivot (2, 100) goes to the
             // origin, is turned there and is then moved to the hub. In another order the needle
             // would swing about the wrong point.
             cairo_translate(s.cr, -2, -100);
             Canvas needle{s.cr, 4, 100, {"dial", "needle"}, s.instruments};
             drawDial(needle);
             cairo_restore(s.cr);
         }},
        {"stage:top",
         [](Canvas& s) {
             set(s.cr, rgb(30, 31, 34));
             // The top layer leaves its upper part open, so the dark ground has to be painted
             // first.
             cairo_paint(s.cr);
             cairo_save(s.cr);
             cairo_translate(s.cr, 284, 431);
             // Six degrees to the left are 7.5 cents flat at 0.8 degrees per cent.
             cairo_rotate(s.cr, -6 * M_PI / 180);
             cairo_translate(s.cr, -12.5, -337);
             Canvas needle{s.cr, 25, 337, {"stage", "needle"}, s.instruments};
             drawStage(needle);
             cairo_restore(s.cr);
             // Drawn after the needle, so the deck hides the needle's lower end and its
             // counterweight as far as it reaches.
             drawStage(s);
             text(s.cr, "E", "Lato Thin", 80, 284, 262, kLight);
         }},
    };
    for (const auto& sec : sections) {
        set(cr, kLight, 0.25);
        cairo_rectangle(cr, margin, y, textW, 1);
        cairo_fill(cr);
        y += 18;
        y += paragraph(cr, sec.title, "Lato Bold", 20, margin, y, textW, kAccent) + 8;
        y += paragraph(cr, sec.body, "Lato", 15, margin, y, textW, kLight) + 16;
        if (!sec.drawing.empty()) {
            // Previews are shrunk to the text column but never enlarged. In a 424-wide column the
            // 568 x 320 stage becomes 424 x 238.9, while the 292-wide dials keep their size.
            double dw = std::min(textW, sec.w), dh = dw * sec.h / sec.w;
            inset(c, sec.drawing, sec.w, sec.h, (W - dw) / 2, y, dw, dh, previews.at(sec.drawing));
            y += dh + 24;
        }
    }
    // The picture ends with its content, below it a margin as wide as the top's (the last section
    // added 16 after its text): the Instructions screen scrolls as far as the picture reaches.
    const double bottom = y - 16 + 34;
    // The row's height must hold the content and may exceed it by at most 24 points. The text's
    // height depends on the fonts and the wording, so a change to either can call for a new height
    // in the table; the message gives the value, rounded up.
    if (bottom > c.h || bottom < c.h - 24) {
        char why[160];
        std::snprintf(why, sizeof why, "the instructions need a picture %.0f points tall, not %.0f", std::ceil(bottom),
                      c.h);
        throw std::runtime_error(why);
    }
}
// ---------------------------------------------------------------------------------------------

struct Row {
    // The file name without ".png"; "@2x" anywhere in it doubles the pixels.
    std::string name;
    // Size in points, both above zero, which main checks when it reads the row.
    double w, h;
    // Words separated by colons. The first selects the function and the rest are its arguments, as
    // in "stage:top:bright".
    std::string drawing;
    // Counted from 1 and including comments and blank lines, so that messages point to the right
    // place in the table.
    int line;
};

// Keeps empty parts, so "a::b" gives three. The last part is added even when it is empty, so the
// result has at least one element and main can read args[0] without a check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

// Gives back the exit code, so that main can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "dudir_picture_gen: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: dudir_picture_gen <pictures.txt> <instruments.txt> <output folder>");
    // Maps the first word of a row to its function. A new drawing needs an entry here, otherwise
    // its rows are refused as unknown.
    const std::map<std::string, std::function<void(Canvas&)>> drawings = {
        {"background", [](Canvas& c) { drawBackground(c); }},
        {"toolbar", drawToolbar},
        {"gain", drawGain},
        {"easy", drawEasy},
        {"dial", drawDial},
        {"arrow", drawArrow},
        {"target", drawTarget},
        {"notation", drawNotation},
        {"stage", drawStage},
        {"pitches",
         [](Canvas& c) {
             // One word serves two pictures: "pitches:thumb" is the slider's knob, and anything
             // else after the name is the screen's background.
             if (c.arg(1) == "thumb") drawPitchesThumb(c);
             else drawPitchesBackground(c);
         }},
        {"wave", drawWave},
        {"segment", drawSegment},
        {"stepper", drawStepper},
        {"mode", drawMode},
        {"vu", drawVu},
        {"panel", drawPanel},
        {"instrument", drawInstrument},
        {"moreicon", drawMoreIcon},
        {"appicon", drawAppIcon},
        {"instructions", drawInstructions},
    };

    // Filled before a picture is drawn and then left unchanged; every Canvas points to this map,
    // so it has to live until the last row is done.
    std::map<std::string, Instrument> instruments;
    {
        std::ifstream in(argv[2]);
        if (!in) return fail(std::string("cannot read ") + argv[2]);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            // A comment needs its "#" in the first column here, whereas the picture table below
            // also accepts it after spaces or tabs.
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string partial;
            Instrument ins;
            // Five fields separated by white space are required in this order. The string count is
            // tested only once all of them have been read.
            if (!(fields >> partial >> ins.strings >> ins.leftMost >> ins.offset >> ins.outline) || ins.strings < 1)
                return fail(std::string(argv[2]) + ":" + std::to_string(number) + ": malformed row");
            // A later row with the same name replaces the earlier one.
            instruments[partial] = ins;
        }
    }

    std::vector<Row> rows;
    {
        std::ifstream in(argv[1]);
        if (!in) return fail(std::string("cannot read ") + argv[1]);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            auto first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            std::istringstream fields(line);
            Row r;
            r.line = number;
            // Sizes of zero or less are refused along with missing fields, since they would give a
            // surface without pixels. The whole table is read before the first picture is drawn,
            // so a malformed row stops the run with nothing written.
            if (!(fields >> r.name >> r.w >> r.h >> r.drawing) || r.w <= 0 || r.h <= 0)
                return fail(std::string(argv[1]) + ":" + std::to_string(number) + ": malformed row");
            rows.push_back(r);
        }
    }

    fs::path out = argv[3];
    std::error_code ec;
    // The error code keeps this call from throwing. It is not examined here: a folder that could
    // not be made shows up as a failed write of the first picture.
    fs::create_directories(out, ec);
    int written = 0;
    for (const Row& r : rows) {
        std::vector<std::string> args = split(r.drawing, ':');
        auto it = drawings.find(args[0]);
        if (it == drawings.end())
            return fail(std::string(argv[1]) + ":" + std::to_string(r.line) + ": unknown drawing " + r.drawing);
        double scale = r.name.find("@2x") != std::string::npos ? 2 : 1;
        // Rounded to whole pixels after scaling, so 22.5 points at scale 2 give 45 pixels.
        int pw = int(std::lround(r.w * scale)), ph = int(std::lround(r.h * scale));
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
        cairo_t* cr = cairo_create(s);
        // This scale lets every drawing work in points whatever the pixel size. Scales set later
        // by useUnits multiply with it.
        cairo_scale(cr, scale, scale);
        Canvas canvas{cr, r.w, r.h, args, &instruments};
        try {
            it->second(canvas);
        } catch (const std::exception& e) {
            // Both objects are released here because the return skips the normal clean-up further
            // down.
            cairo_destroy(cr);
            cairo_surface_destroy(s);
            return fail(std::string(argv[1]) + ":" + std::to_string(r.line) + ": " + e.what());
        }
        // The finished pixels belong to the surface, so the context can go before the file is
        // written.
        cairo_destroy(cr);
        fs::path file = out / (r.name + ".png");
        fs::path temp = out / (r.name + ".png.tmp");
        // The picture is written under a temporary name first. A write that fails halfway then
        // leaves an earlier PNG of that name untouched.
        if (cairo_surface_write_to_png(s, temp.c_str()) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(s);
            return fail("cannot write " + file.string());
        }
        cairo_surface_destroy(s);
        // The rename puts the complete file in place in one step, within the same folder. Its
        // failure is reported through ec instead of an exception.
        fs::rename(temp, file, ec);
        if (ec) return fail("cannot write " + file.string() + ": " + ec.message());
        ++written;
    }
    // Reached only when every row has been drawn and renamed, so this line with exit code 0 means
    // the set is complete.
    std::printf("dudir_picture_gen: %d pictures in %s\n", written, out.c_str());
    return 0;
}
