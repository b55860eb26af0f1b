#pragma once
// View: the base of every widget. Geometry follows the layer model of the platform the screens were
// designed on: a view has `bounds` (its own coordinate space), a `position` in its superview, an
// `anchorPoint` (unit coordinates of the bounds, default (0.5, 0.5)) about which the `transform`
// acts, and a `frame` computed from them:
//
//   frame  = bounding box of transform(bounds rect moved so the anchor sits at 0) moved to position
//   setFrame(f)        sets bounds.size to the frame size under the inverse transform, then the
//                      position so that the transformed bounding box is exactly f;
//   setAnchorPoint(a)  keeps the position, so the frame moves;
//   setBounds(b)       keeps the position;
//   setTransform(t)    turns about the anchor point; a positive angle turns clockwise on screen.
//
// So which of frame and anchor was set first matters: anchor (0.5, 1) then frame (142, 34, 8, 215)
// pivots at (146, 249); frame first then anchor (0.5, 1) pivots at the old frame's centre and the
// picture moves up by half its height.
//
// Views live in std::shared_ptr; a view owns its subviews, its superview is a plain pointer that
// the superview clears. Everything runs on the main thread. Build views with View::make<T>(...).
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/ui/animation.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace ui {

class ViewController;

class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(const Rect& frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    template <class T = View, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

    // The class name shown in view-tree dumps.
    virtual const char* className() const { return "View"; }

    // ---- geometry (model values) ----
    const Rect& bounds() const { return bounds_; }
    void setBounds(const Rect& bounds);
    Point position() const { return position_; }
    void setPosition(Point position);
    // The platform's "center": the position (equal to the frame's centre when the anchor is the middle).
    Point center() const { return position_; }
    void setCenter(Point center) { setPosition(center); }
    Point anchorPoint() const { return anchor_; }
    void setAnchorPoint(Point anchor);
    const AffineTransform& transform() const { return transform_; }
    // Sets the transform (animated inside an animation block).
    void setTransform(const AffineTransform& transform);
    Rect frame() const;
    void setFrame(const Rect& frame);

    // ---- appearance ----
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);  // animated inside an animation block
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    const Color& backgroundColor() const { return background_; }
    void setBackgroundColor(const Color& color);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    bool clipsToBounds() const { return clips_; }
    void setClipsToBounds(bool clips);
    bool isOpaque() const { return opaque_; }  // recorded only; drawing never relies on it
    void setOpaque(bool opaque) { opaque_ = opaque; }

    // A mask view is not part of the tree and never drawn by itself (even if it was also added as
    // a subview). It is drawn in this view's coordinates, and its alpha channel times its own alpha
    // multiplies this view's content (children included).
    const std::shared_ptr<View>& maskView() const { return mask_; }
    void setMaskView(std::shared_ptr<View> mask);
    bool isServingAsMask() const { return maskOwner_ != nullptr; }

    // ---- identity ----
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    // ---- the tree ----
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Adds on top. A view that is already a subview of this one moves to the front; a view of
    // another superview leaves it first. Adding a view to itself or to its own descendant is ignored.
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(const View* view);
    void sendSubviewToBack(const View* view);
    bool isDescendantOf(const View* ancestor) const;
    // Depth-first search of this view and its descendants (front first is not promised).
    View* viewWithTag(int tag);
    View* viewWithName(const std::string& name);
    // The topmost view of the tree this view belongs to.
    View* rootView();

    // ---- coordinates ----
    // From this view's bounds coordinates to its superview's, and back (model values).
    Point convertToSuperview(Point p) const;
    Point convertFromSuperview(Point p) const;
    // Between this view and another view of the same tree (nullptr: the root's superview space).
    Point convertPointTo(Point p, const View* view) const;
    Point convertPointFrom(Point p, const View* view) const;

    // ---- touches ----
    bool isUserInteractionEnabled() const { return interaction_; }
    void setUserInteractionEnabled(bool enabled) { interaction_ = enabled; }
    // Deepest view that takes the point (in this view's bounds coordinates), front to back;
    // nullptr when none. Hidden views, views with alpha below 0.01, views that do not take touches
    // and points outside the bounds are skipped; points go through each view's inverse transform.
    virtual View* hitTest(Point p);
    virtual bool pointInside(Point p) const;
    // One touch at a time (the mouse), in this view's bounds coordinates. The window sends the
    // whole touch to the view hit at its start. The defaults pass the touch on to the next
    // responder: the view's controller when it is a controller's view, else the superview.
    virtual void touchesBegan(Point p);
    virtual void touchesMoved(Point p);
    virtual void touchesEnded(Point p);
    virtual void touchesCancelled();
    // True for a view inside a table's rows that acts on taps (a page's links): the table keeps
    // every touch in its rows so that a drag scrolls, and hands this view the taps, as a begin and
    // an end at the same point.
    virtual bool takesTapsInTables() const { return false; }
    // The controller whose view this is (set by the controller; nullptr for other views).
    ViewController* viewController() const { return controller_; }
    void setViewController(ViewController* controller) { controller_ = controller; }
    // Text input while this view is the window's first responder (text fields). False: not taken.
    virtual bool canBecomeFirstResponder() const { return false; }
    // Told by the window when this view becomes or stops being its first responder.
    virtual void firstResponderChanged(bool isFirstResponder) { (void)isFirstResponder; }

    // ---- drawing ----
    // Draws this view and its subviews with their presentation values. `cr` is in the superview's
    // coordinate space (points).
    void render(cairo_t* cr);
    // Draws this view's own content in its bounds coordinates (after the background, before the
    // subviews). The base draws nothing.
    virtual void drawContent(cairo_t* cr);
    // Damages the screen where this view and its subviews draw now (nothing when the view is hidden
    // or not in a tree that records damage). Setters call it before and after a change.
    void setNeedsDisplay();
    // Damages only where this view draws within `local` (its bounds space): for a change of
    // content that stays there.
    void setNeedsDisplayIn(const Rect& local);
    // Where this view and its subviews draw, in the root's superview space (window points), clipped
    // by the ancestors; nullopt when nothing of it can show (hidden, or not under a root that
    // records damage).
    std::optional<Rect> extentOnScreen() const;
    // A root whose drawing reaches the screen (a window's layers): changes below it damage the screen.
    void setRecordsDamage(bool records) { recordsDamage_ = records; }
    // Where this view's own drawing may reach, in bounds coordinates (the bounds; a label's text may
    // reach beyond them). Used to keep offscreen groups small.
    virtual Rect drawingExtent() const { return bounds_; }
    // The part of drawingExtent() whose pixels can change when this view's own drawing is done, as
    // far as its filters reach (a picture with transparent margins changes only the pixels near its
    // opaque part). Damage that follows a moving view may keep to it.
    virtual Rect paintedExtent() const { return drawingExtent(); }
    // The same in a few rectangles, all within paintedExtent(), that together cover every pixel the
    // view's own drawing can change (a thin turned picture covers little of its box).
    virtual std::vector<Rect> paintedParts() const { return {paintedExtent()}; }
    // Where this view and its subviews may draw, in the superview's coordinates (presentation values).
    // Each view remembers its answer from frame to frame: drawing asks every view it reaches for its
    // extent, and each covers the whole subtree. A change to a view (anything that calls
    // setNeedsDisplay(), tree changes, masks) forgets the answers of the view and its ancestors.
    // An answer that depends on a running turn (the view's or a subview's) is only remembered
    // within an ExtentMemo.
    Rect extentInSuperview() const;
    // Forgets every remembered extent (what decides them changed for all views, such as the font
    // table the text measures come from).
    static void forgetExtents();
    // Off: answers are worked out afresh and not remembered, for comparing frames drawn with and
    // without (changes still make views forget, so what was remembered holds when it is on again).
    // On by default.
    static void setRemembersExtents(bool remembers);
    // While one lives (a frame being drawn), extentInSuperview() answers even the extents of moving
    // views once and remembers them: the frame is drawn at one animation moment. Any change to a
    // view meanwhile (a lazy layout while drawing) forgets those. Main thread only; scopes may nest.
    class ExtentMemo {
      public:
        ExtentMemo();
        ~ExtentMemo();
        ExtentMemo(const ExtentMemo&) = delete;
        ExtentMemo& operator=(const ExtentMemo&) = delete;

      private:
        bool outer_;
    };

    // ---- description (view-tree dumps and tests) ----
    // This view and its subviews as a map: "class", "name", "tag", "frame" [x, y, w, h], "alpha",
    // "hidden", "angle" (radians, when turned), what the subclass adds ("text", "image"...), and
    // "subviews" back to front. The mask, if any, under "mask".
    platform::Value describeTree() const;

    // ---- animation ----
    // What is on screen now (the model value, or the value an animation has reached).
    double presentationAlpha() const;
    AffineTransform presentationTransform() const;
    // Removes running animations; the model values stay.
    void removeAllAnimations();
    bool hasAnimations() const;

protected:
    // Adds the subclass's own facts to a description.
    virtual void describe(platform::ValueMap& out) const;
    // Whether what this view draws of its own stays where it is in the superview when its frame goes
    // from `from` to `to` (same transform, both in superview points): a clipping view then changes
    // only the strips its edges cross, and setFrame damages just those (a level bar growing from a
    // fixed bottom edge). The base answers no.
    virtual bool contentStaysPutWhenFramed(const Rect& from, const Rect& to) const;
    // Subclasses that take touches by default (controls) set this in their constructor.
    bool interaction_ = true;
    // A turn of this view's transform is running at the moment being drawn.
    bool turning() const;

private:
    friend class Animator;
    void detachChild(const View* child);
    // From this view's bounds space into its superview's (presentation values), as render() draws.
    AffineTransform toSuperviewSpace() const;
    void applyAlpha(double alpha);
    void applyTransform(const AffineTransform& t);
    // Something that decides where this view draws changed: its remembered extent and those of its
    // ancestors (which cover it) no longer hold, nor any extent of a moving view.
    void extentChanged() const;
    // `own` (in bounds coordinates) with what the subviews draw, or within the bounds when this
    // view clips.
    Rect withSubviews(Rect own) const;
    // Whether a subview draws with this view (one shown, not serving as a mask).
    static bool drawsWithSuperview(const View& child) { return !child.hidden_ && !child.maskOwner_; }
    // The extent, and whether it depends on a running turn (then `moving` is set).
    Rect extentInSuperview(bool& moving) const;
    // The root that records damage this view draws under, unless something hides it on the way.
    bool reachesTheScreen() const;
    // A rectangle of the superview's space (the owner's bounds space for a mask) on the screen,
    // clipped by the ancestors and widened by a pixel for antialiased edges.
    std::optional<Rect> superviewRectOnScreen(Rect r) const;
    // Damages the strips between the edges of two frames in the superview (a view drawing in place).
    void damageBetweenEdges(const Rect& before, const Rect& after) const;

    Rect bounds_;
    Point position_;
    Point anchor_{0.5, 0.5};
    AffineTransform transform_;
    double alpha_ = 1.0;
    bool hidden_ = false;
    Color background_ = Color::clear();
    double cornerRadius_ = 0;
    bool clips_ = false;
    bool opaque_ = false;
    bool recordsDamage_ = false;
    int tag_ = 0;
    std::string name_;
    std::shared_ptr<View> mask_;
    View* maskOwner_ = nullptr;
    View* superview_ = nullptr;
    ViewController* controller_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;

    // extent_ holds while extentEpoch_ is the current epoch of remembered extents (0: forgotten), or,
    // for a moving view, while extentStamp_ is the generation of the frame memo (0: none).
    mutable std::uint64_t extentEpoch_ = 0;
    mutable std::uint64_t extentStamp_ = 0;
    mutable Rect extent_;

    std::optional<ScalarAnimation> alphaAnimation_;
    std::optional<TransformAnimation> transformAnimation_;
};

}  // namespace ui
