// Frames that repaint only where the screen was damaged must look exactly like frames drawn whole:
// each screen on each device is kept in one bitmap that only damaged rectangles are repainted in,
// while notes, silence, meter levels and touches come in on the virtual clock, and is compared pixel
// by pixel with a full drawing along the way and at the end. A stale pixel (a change that damaged
// too little, a view that draws outside what it declares) shows as a difference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/ui/damage.h"
#include "platform/ui/render.h"
#include "platform/ui/text.h"
#include "platform/ui/turned_paint.h"
#include "screens/advanced_mode_view_controller.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/mode_view_controller.h"
#include "screens/pitches_view_controller.h"
#include "screens/stage_mode_view_controller.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;

namespace {

// The key window as the application draws it: one view whose content is the window.
class WindowPicture : public ui::View {
  public:
    explicit WindowPicture(const ui::Rect& r) : ui::View(r) {}
    void drawContent(cairo_t* cr) override {
        if (ui::Window* w = ui::Window::keyWindow()) w->render(cr);
    }
};

double frequencyAtCents(double cents) {
    return 440.0 * std::pow(2.0, cents / 1200.0);
}

// Pixels that differ between two bitmaps of one size; the first one's position in `where`.
long differingPixels(cairo_surface_t* a, cairo_surface_t* b, std::string* where) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    long n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::memcmp(pa + y * sa + 4 * x, pb + y * sb + 4 * x, 4) != 0) {
                if (n++ == 0) *where = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
    return n;
}

class PartialRedraw : public ScreenTest {
  protected:
    // One step of a run: what happens, then the clock moves `seconds` in frames of 1/30 s, each
    // repainting only the damage.
    struct Step {
        std::function<void(ui::ViewController&)> action;
        double seconds;
    };

    // `partialExpected`: the run changes parts of the screen (and so must have repainted parts only).
    void showAndCheck(const std::string& device, std::shared_ptr<ui::ViewController> screen,
                      const std::vector<Step>& steps, bool partialExpected = true) {
        window_.reset();
        window().setRootViewController(screen);
        turn();
        const ui::Rect bounds = ui::mainScreenBounds();
        const double scale = ui::mainScreenScale();
        ui::Renderer kept(bounds.size, scale);
        WindowPicture picture(bounds);
        kept.render(picture, ui::Color::black());
        ui::screenDamage().clear();
        int partial = 0, frames = 0;
        auto frame = [&] {
            ui::collectAnimationDamage();
            auto damage = ui::screenDamage().take(bounds);
            if (damage.empty()) return;
            ++frames;
            if (!(damage.size() == 1 && damage[0] == bounds)) ++partial;
            kept.render(picture, damage, ui::Color::black());
        };
        auto compare = [&](const std::string& when) {
            // The whole frame works everything out afresh: nothing remembered from earlier frames.
            ui::Renderer whole(bounds.size, scale);
            ui::View::setRemembersExtents(false);
            ui::setRemembersTextLayouts(false);
            whole.render(picture, ui::Color::black());
            ui::View::setRemembersExtents(true);
            ui::setRemembersTextLayouts(true);
            std::string where;
            long n = differingPixels(kept.surface(), whole.surface(), &where);
            if (n != 0) {
                auto dir = testsupport::tempDir();
                kept.writePNG(dir / "partial.png");
                whole.writePNG(dir / "whole.png");
                ADD_FAILURE() << device << " " << screen->className() << " " << when << ": " << n
                              << " stale pixels, the first at " << where << "; pictures in " << dir;
            }
        };
        int index = 0;
        for (const Step& s : steps) {
            if (s.action) s.action(*screen);
            turn();
            frame();
            for (double t = 0; t < s.seconds; t += 1.0 / 30) {
                run(1.0 / 30);
                frame();
            }
            if (++index % 4 == 0) compare("after step " + std::to_string(index));
        }
        compare("at the end");
        // The run must have exercised partial repaints, not whole frames only.
        if (partialExpected) {
            EXPECT_GT(partial, 0) << device << " " << screen->className() << ": " << frames << " frames";
        }
    }

    // A result as the tuner sends it, from a measuring thread.
    static Step note(double cents, double then = 0.6) {
        return {[cents](ui::ViewController& vc) {
                    auto* d = dynamic_cast<DudirDelegate*>(&vc);
                    std::thread t([d, cents] { d->didFinishYinTune(static_cast<float>(frequencyAtCents(cents)), -20, true); });
                    t.join();
                },
                then};
    }
    static Step silence(double then = 1.2) {
        return {[](ui::ViewController& vc) {
                    auto* d = dynamic_cast<DudirDelegate*>(&vc);
                    std::thread t([d] { d->didFinishYinTune(0, -85, false); });
                    t.join();
                },
                then};
    }
    // The tuner screens, each made as its mode is chosen: Easy first.
    struct Screen {
        const char* name;
        std::function<std::shared_ptr<ui::ViewController>()> make;
    };
    std::vector<Screen> tunerScreens() {
        return {
            {"easy", [] { return ui::ViewController::create<EasyModeViewController>(); }},
            {"advanced", [] { return ui::ViewController::create<AdvancedModeViewController>(); }},
            {"stage dark", [this] {
                 model().updateUserChoicesWithDudirMode(2);
                 return ui::ViewController::create<StageModeViewController>();
             }},
            {"stage bright", [this] {
                 model().updateUserChoicesWithDudirMode(4);
                 return ui::ViewController::create<StageModeViewController>();
             }},
        };
    }

    // Results every half second as a held note wavers by up to 15 cents, then silence and a note.
    static std::vector<Step> waveringNote() {
        std::vector<Step> run;
        for (double cents : {12.0, -9.0, 14.0, -13.0, 3.0, -15.0, 8.0, 1.0, -4.0, 15.0})
            run.push_back(note(cents, 0.5));
        run.push_back(silence(1.5));
        run.push_back(note(-6, 0.5));
        return run;
    }

    // A checksum of each frame's bitmap as `steps` run on the screen `make` gives, and the square
    // points repainted, each frame repainting only the damage.
    struct Frames {
        std::vector<std::uint64_t> frames;
        double repainted = 0;
    };
    Frames framesOf(const std::function<std::shared_ptr<ui::ViewController>()>& make, const std::vector<Step>& steps) {
        Frames out;
        window_.reset();
        window().setRootViewController(make());
        turn();
        const ui::Rect bounds = ui::mainScreenBounds();
        ui::Renderer kept(bounds.size, ui::mainScreenScale());
        WindowPicture picture(bounds);
        kept.render(picture, ui::Color::black());
        ui::screenDamage().clear();
        auto frame = [&] {
            ui::collectAnimationDamage(ui::mainScreenScale());
            auto damage = ui::screenDamage().take(bounds);
            if (damage.empty()) return;
            for (const auto& r : damage) out.repainted += r.width() * r.height();
            kept.render(picture, damage, ui::Color::black());
            cairo_surface_flush(kept.surface());
            const auto* p = cairo_image_surface_get_data(kept.surface());
            const std::size_t n = static_cast<std::size_t>(cairo_image_surface_get_stride(kept.surface())) *
                                  cairo_image_surface_get_height(kept.surface());
            std::uint64_t h = 1469598103934665603ull;
            for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
            out.frames.push_back(h);
        };
        for (const Step& s : steps) {
            s.action(*window().rootViewController());
            turn();
            frame();
            for (double t = 0; t < s.seconds; t += 1.0 / 30) {
                run(1.0 / 30);
                frame();
            }
        }
        return out;
    }

    Step level(float decibels, double then = 0.4) {
        auto services = services_;
        return {[services, decibels](ui::ViewController&) { services->decibels = decibels; }, then};
    }
};

}  // namespace

TEST_F(PartialRedraw, TunerScreensMatchAWholeFrameOnEveryDevice) {
    model().updateUserChoicesWithTuningID(-1);
    model().updateUserChoicesWithTranspositionID(12);
    model().updateUserChoicesWithNotation(0);
    // Notes sharp and flat, far and near, a jump across the scale, silence between, meter levels
    // rising and falling (the Advanced screen reads them).
    std::vector<Step> run = {level(-20), note(12), note(-37), level(-5),   note(3),   silence(),
                             note(0),    note(45), level(-60), note(-400), note(700), silence(1.5),
                             level(-85), note(-8), silence()};
    const std::vector<Screen> screens = tunerScreens();
    for (const char* device : {"ipad", "iphone", "iphone35"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        for (const auto& s : screens) {
            SCOPED_TRACE(std::string(device) + " " + s.name);
            showAndCheck(device, s.make(), run);
        }
    }
}

TEST_F(PartialRedraw, ReferencePitchesAndModeChooserMatchAWholeFrame) {
    // Controls changed as touches change them: segments, the octave stepper, the sound switch.
    auto choose = [](const char* control, int index) -> Step {
        return {[control, index](ui::ViewController& vc) {
                    auto& p = dynamic_cast<PitchesViewController&>(vc);
                    auto c = std::string(control) == "bottom" ? p.bottomSegControl
                             : std::string(control) == "left" ? p.topLeftSegControl
                                                              : p.waveFormSegControl;
                    c->setSelectedSegmentIndex(index);
                    c->sendActions(ui::ValueChanged);
                },
                0.5};
    };
    Step sound{[](ui::ViewController& vc) {
                   auto& p = dynamic_cast<PitchesViewController&>(vc);
                   p.soundSwitch->setOn(!p.soundSwitch->isOn());
                   p.soundSwitch->sendActions(ui::ValueChanged);
               },
               0.5};
    Step octave{[](ui::ViewController& vc) {
                    auto& p = dynamic_cast<PitchesViewController&>(vc);
                    p.octaveStepper->setValue(p.octaveStepper->value() + 1);
                    p.octaveStepper->sendActions(ui::ValueChanged);
                },
                0.5};
    std::vector<Step> pitches = {choose("bottom", 2), sound, choose("left", 1), octave, choose("wave", 3),
                                 choose("bottom", 6), sound, octave};
    for (const char* device : {"ipad", "iphone", "iphone35"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        SCOPED_TRACE(device);
        showAndCheck(device, ui::ViewController::create<PitchesViewController>(), pitches);
        // The chooser: its mode buttons show their selected pictures in turn.
        auto select = [](const char* name, bool on) -> Step {
            return {[name, on](ui::ViewController&) {
                        auto* b = dynamic_cast<ui::Button*>(ui::Window::keyWindow()->findView(name));
                        ASSERT_NE(b, nullptr) << name;
                        b->setSelected(on);
                    },
                    0.2};
        };
        showAndCheck(device, ui::ViewController::create<ModeViewController>(),
                     {select("mode.easy", true), select("mode.stage", true), select("mode.easy", false),
                      select("mode.advanced", true), select("mode.stagebright", true),
                      select("mode.stage", false)});
    }
}

// What a change damages may be tight (a readout's new text: where its glyphs are; a needle at rest
// that starts to turn: where it shows) or the whole extent of the view: every frame of a Stage
// screen on a wavering note, at rest and mid-turn, is the same picture either way, and the tight
// frames repaint much less.
TEST_F(PartialRedraw, StageFramesOnAWaveringNoteAreTheSameWhateverTheChangesDamage) {
    ui::ScopedDevice d(*ui::DeviceConfig::preset("ipad"));
    const std::vector<Step> run = waveringNote();
    const auto stage = tunerScreens()[2].make;  // dark
    ui::setDamagesTightly(false);
    const Frames wide = framesOf(stage, run);
    ui::setDamagesTightly(true);
    const Frames tight = framesOf(stage, run);
    ASSERT_GT(wide.frames.size(), 100u);
    ASSERT_EQ(tight.frames.size(), wide.frames.size());
    for (std::size_t i = 0; i < wide.frames.size(); ++i)
        ASSERT_EQ(tight.frames[i], wide.frames[i]) << "frame " << i << " of " << wide.frames.size();
    EXPECT_LT(tight.repainted, 0.7 * wide.repainted) << tight.repainted << " against " << wide.repainted;
}

// A turning needle is painted by our own turned-picture painter, not cairo's general path: every
// frame of each screen whose needle turns (Advanced and the two Stages; Easy's needle slides), on
// every device, mid-turn and at rest, is the picture cairo paints.
TEST_F(PartialRedraw, TurningNeedlesArePaintedExactlyAsCairoPaintsThem) {
    std::vector<Screen> screens = tunerScreens();
    screens.erase(screens.begin());  // Easy
    const std::vector<Step> run = waveringNote();
    for (const char* device : {"ipad", "iphone", "iphone35"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        for (const auto& screen : screens) {
            SCOPED_TRACE(std::string(device) + " " + screen.name);
            ui::setPaintsTurnedPicturesItself(false);
            const Frames cairos = framesOf(screen.make, run);
            ui::setPaintsTurnedPicturesItself(true);
            const unsigned long long before = ui::turnedPicturesPainted();
            const Frames ours = framesOf(screen.make, run);
            ASSERT_GT(cairos.frames.size(), 100u);
            EXPECT_GT(ui::turnedPicturesPainted() - before, cairos.frames.size() / 2) << "the needle was left to cairo";
            ASSERT_EQ(ours.frames.size(), cairos.frames.size());
            for (std::size_t i = 0; i < cairos.frames.size(); ++i)
                ASSERT_EQ(ours.frames[i], cairos.frames[i]) << "frame " << i << " of " << cairos.frames.size();
        }
    }
}
