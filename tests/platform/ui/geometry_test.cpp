// View geometry: frame, bounds, position, anchor point and transform, the view tree and hit testing.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

using namespace ui;

namespace {

void expectRect(const Rect& r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.x(), x, 1e-9) << toString(r);
    EXPECT_NEAR(r.y(), y, 1e-9) << toString(r);
    EXPECT_NEAR(r.width(), w, 1e-9) << toString(r);
    EXPECT_NEAR(r.height(), h, 1e-9) << toString(r);
}

void expectPoint(Point p, double x, double y) {
    EXPECT_NEAR(p.x, x, 1e-9) << toString(p);
    EXPECT_NEAR(p.y, y, 1e-9) << toString(p);
}

}  // namespace

TEST(ViewGeometry, FrameIsBoundsAboutTheAnchorAtThePosition) {
    auto v = View::make(Rect{10, 20, 100, 50});
    expectRect(v->bounds(), 0, 0, 100, 50);
    expectPoint(v->position(), 60, 45);
    expectRect(v->frame(), 10, 20, 100, 50);
    v->setBounds({0, 0, 40, 10});  // keeps the position: grows and shrinks about the anchor
    expectRect(v->frame(), 40, 40, 40, 10);
}

TEST(ViewGeometry, AnchorThenFramePivotsAtTheFramesBottomCentre) {
    // The Easy needle: anchor first, then the frame.
    auto needle = View::make();
    needle->setAnchorPoint({0.5, 1.0});
    needle->setFrame({142, 34, 8, 215});
    expectRect(needle->frame(), 142, 34, 8, 215);
    expectPoint(needle->position(), 146, 249);
    // Turning it keeps the pivot where it is: the anchor point of the bounds maps onto (146, 249).
    needle->setTransform(AffineTransform::rotation(40 * M_PI / 180));
    expectPoint(needle->convertToSuperview({4, 215}), 146, 249);
    // The tip swings clockwise (to the right) about the pivot.
    Point tip = needle->convertToSuperview({4, 0});
    EXPECT_NEAR(tip.x, 146 + 215 * std::sin(40 * M_PI / 180), 1e-9);
    EXPECT_NEAR(tip.y, 249 - 215 * std::cos(40 * M_PI / 180), 1e-9);
}

TEST(ViewGeometry, FrameThenAnchorKeepsThePositionAndMovesThePicture) {
    // The Dudir and Stage needles: frame first, then anchor (0.5, 1).
    struct Case {
        Rect frame;
        Point pivot;
        Rect after;
    } cases[] = {
        {{143, 122, 6, 102}, {146, 173}, {143, 71, 6, 102}},            // iPhone dial needle
        {{499.5, 262.5, 25, 337}, {512, 431}, {499.5, 94, 25, 337}},    // Stage needle, 1024 wide
        {{487, 573, 50, 674}, {512, 910}, {487, 236, 50, 674}},         // Stage needle, iPad
    };
    for (const auto& c : cases) {
        auto v = View::make(c.frame);
        v->setAnchorPoint({0.5, 1.0});
        expectPoint(v->position(), c.pivot.x, c.pivot.y);
        expectRect(v->frame(), c.after.x(), c.after.y(), c.after.width(), c.after.height());
    }
}

TEST(ViewGeometry, HalfTurnedArrowWithLeftAnchorCoversItsFrameMirrored) {
    // The right-hand arrow: rotated by π, anchor (0, 0.5), then its frame.
    auto arrow = View::make<ImageView>();
    arrow->setTransform(AffineTransform::rotation(M_PI));
    arrow->setAnchorPoint({0.0, 0.5});
    arrow->setFrame({292 - 15, 151, 12, 20});
    expectRect(arrow->frame(), 277, 151, 12, 20);
    expectRect(arrow->bounds(), 0, 0, 12, 20);
    // Mirrored: the picture's left edge (its point) lands on the frame's right edge.
    expectPoint(arrow->convertToSuperview({0, 10}), 289, 161);
    expectPoint(arrow->convertToSuperview({12, 0}), 277, 171);
    // Exactly, not within rounding: screens compare and dump these frames.
    EXPECT_EQ(arrow->frame(), Rect(277, 151, 12, 20));
    for (double turns : {0.5, 1.0, 1.5, 2.0, -1.0}) {
        auto v = View::make(Rect{10, 20, 100, 40});
        v->setTransform(AffineTransform::rotation(turns * M_PI));
        bool across = std::fmod(std::fabs(turns), 1.0) != 0;
        EXPECT_EQ(v->frame(), across ? Rect(40, -10, 40, 100) : Rect(10, 20, 100, 40)) << turns;
        EXPECT_EQ(v->transform().angle, turns * M_PI);
    }
}

TEST(ViewGeometry, FrameOfATurnedViewIsItsBoundingBox) {
    auto v = View::make(Rect{0, 0, 100, 20});
    v->setTransform(AffineTransform::rotation(M_PI / 2));
    expectRect(v->frame(), 40, -40, 20, 100);
    v->setTransform(AffineTransform::identity());
    expectRect(v->frame(), 0, 0, 100, 20);
}

TEST(ViewHitTest, GoesThroughTransformsFrontToBack) {
    auto root = View::make(Rect{0, 0, 400, 300});
    auto bar = View::make(Rect{100, 140, 200, 20});  // a horizontal bar, turned upright below
    bar->setName("bar");
    root->addSubview(bar);
    EXPECT_EQ(root->hitTest({110, 150}), bar.get());
    bar->setTransform(AffineTransform::rotation(M_PI / 2));  // now covers (190, 50, 20, 200)
    EXPECT_EQ(root->hitTest({110, 150}), root.get());
    EXPECT_EQ(root->hitTest({200, 60}), bar.get());
    EXPECT_EQ(root->hitTest({200, 245}), bar.get());

    // Front first; views that take no touches, hidden or transparent views are passed through.
    auto front = View::make(Rect{180, 40, 40, 40});
    root->addSubview(front);
    EXPECT_EQ(root->hitTest({200, 60}), front.get());
    front->setHidden(true);
    EXPECT_EQ(root->hitTest({200, 60}), bar.get());
    front->setHidden(false);
    front->setAlpha(0.005);
    EXPECT_EQ(root->hitTest({200, 60}), bar.get());
    front->setAlpha(1);
    front->setUserInteractionEnabled(false);
    EXPECT_EQ(root->hitTest({200, 60}), bar.get());

    // Pictures and labels let touches through by default.
    auto picture = View::make<ImageView>(Rect{180, 40, 40, 40});
    auto label = View::make<Label>(Rect{180, 40, 40, 40});
    root->addSubview(picture);
    root->addSubview(label);
    EXPECT_EQ(root->hitTest({200, 60}), bar.get());
    EXPECT_EQ(root->hitTest({-1, 10}), nullptr);
}

TEST(ViewTree, AddingAgainMovesToTheFrontAndReparentingLeavesTheOldParent) {
    auto root = View::make();
    auto a = View::make(), b = View::make(), c = View::make();
    root->addSubview(a);
    root->addSubview(b);
    root->addSubview(c);
    root->addSubview(a);  // the level-meter bar relies on this
    ASSERT_EQ(root->subviews().size(), 3u);
    EXPECT_EQ(root->subviews()[2], a);
    root->sendSubviewToBack(a.get());
    EXPECT_EQ(root->subviews()[0], a);
    root->bringSubviewToFront(b.get());
    EXPECT_EQ(root->subviews()[2], b);

    auto other = View::make();
    other->addSubview(b);
    EXPECT_EQ(b->superview(), other.get());
    EXPECT_EQ(root->subviews().size(), 2u);

    // No cycles.
    b->addSubview(other);
    EXPECT_TRUE(b->subviews().empty());
    b->addSubview(b);
    EXPECT_TRUE(b->subviews().empty());

    // A view whose only owner is its superview survives its own removal call.
    std::weak_ptr<View> weak;
    {
        auto temp = View::make();
        weak = temp;
        root->addSubview(temp);
    }
    weak.lock()->removeFromSuperview();
    EXPECT_TRUE(weak.expired());
}

TEST(ViewTree, FindsByTagAndNameAndConvertsPoints) {
    auto root = View::make(Rect{0, 0, 300, 200});
    auto panel = View::make(Rect{50, 40, 100, 100});
    auto dot = View::make(Rect{10, 10, 5, 5});
    dot->setTag(7);
    dot->setName("dot");
    panel->addSubview(dot);
    root->addSubview(panel);
    EXPECT_EQ(root->viewWithTag(7), dot.get());
    EXPECT_EQ(root->viewWithName("dot"), dot.get());
    EXPECT_EQ(root->viewWithName("none"), nullptr);
    expectPoint(dot->convertPointTo({0, 0}, root.get()), 60, 50);
    expectPoint(dot->convertPointFrom({60, 50}, root.get()), 0, 0);
    panel->setTransform(AffineTransform::rotation(M_PI));  // about the panel's centre (100, 90)
    expectPoint(dot->convertPointTo({0, 0}, root.get()), 140, 130);
    expectPoint(dot->convertPointFrom({140, 130}, root.get()), 0, 0);
}

TEST(ViewTree, DescribesItselfForDumps) {
    auto root = View::make(Rect{0, 0, 100, 50});
    root->setName("root");
    auto label = View::make<Label>(Rect{10, 10, 60, 20});
    label->setText("B\u266D3");
    label->setFont(Font("IsbitPro-Regular", 30));
    label->setTag(4);
    auto arrow = View::make<ImageView>();
    arrow->setTransform(AffineTransform::rotation(M_PI));
    arrow->setAnchorPoint({0, 0.5});
    arrow->setFrame({80, 10, 12, 20});
    arrow->setHidden(true);
    root->addSubview(label);
    root->addSubview(arrow);
    platform::Value d = root->describeTree();
    EXPECT_EQ(d["class"].text(), "View");
    EXPECT_EQ(d["name"].text(), "root");
    ASSERT_EQ(d["subviews"].size(), 2u);
    const platform::Value& l = d["subviews"].at(0);
    EXPECT_EQ(l["class"].text(), "Label");
    EXPECT_EQ(l["text"].text(), "B\u266D3");
    EXPECT_EQ(l["font"].text(), "IsbitPro-Regular");
    EXPECT_EQ(l["tag"].asInteger(), 4);
    EXPECT_EQ(l["frame"].at(0).asDouble(), 10);
    const platform::Value& a = d["subviews"].at(1);
    EXPECT_EQ(a["class"].text(), "ImageView");
    EXPECT_TRUE(a["hidden"].asBool());
    EXPECT_NEAR(a["angle"].asDouble(), M_PI, 1e-12);
    EXPECT_EQ(a["frame"].at(0).asDouble(), 80);
    EXPECT_FALSE(a.contains("image"));
}
