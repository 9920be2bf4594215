/*
 * Paints the uninstaller's panel backgrounds. Most views send one shared helper two grey levels
 * and whether to outline. The bottom panel paints its own gradient plus an edge line, and the
 * split view only supplies a divider colour.
 */
#include "uninstall/styled_views.h"

using appkit::BezierPath;
using appkit::Color;
using appkit::GraphicsContext;
using appkit::Gradient;
using appkit::Rect;

namespace {

// Paints the whole bounds (the dirty part is not used) with a vertical
// gradient, optionally outlined in black.
void paint_panel(const appkit::View &view, double from, double to, bool outline)
{
    // Saving and restoring around the drawing keeps the stroke colour set here from leaking into
    // the drawing that follows in the same context.
    GraphicsContext::saveGraphicsState();
    const Rect bounds = view.bounds();
    const BezierPath path = BezierPath::withRect(bounds);
    // Grey levels run from 0 (black) to 1 (white), always fully opaque. The gradient is drawn at a
    // 90-degree angle.
    Gradient(Color::calibratedWhite(from, 1.0), Color::calibratedWhite(to, 1.0)).drawInBezierPath(path, 90);
    if (outline) {
        Color::black().set();
        path.stroke();
    }
    GraphicsContext::restoreGraphicsState();
}

} // namespace

void HVCNavbarView::drawRect(Rect)
{
    // The navbar and the control panel draw the same outlined 0.6 to 0.9 gradient.
    paint_panel(*this, 0.6, 0.9, true);
}

void HVCStandardControlPanelView::drawRect(Rect)
{
    paint_panel(*this, 0.6, 0.9, true);
}

void HVCStandardPanelBannerView::drawRect(Rect)
{
    paint_panel(*this, 1.0, 0.9, true);
}

void HVCVProfileDetailBannerView::drawRect(Rect)
{
    paint_panel(*this, 1.0, 0.9, false);
}

void HVCDarkPanelBannerView::drawRect(Rect)
{
    paint_panel(*this, 0.7, 0.9, false);
}

void HVCBottomPanelView::drawRect(Rect)
{
    GraphicsContext::saveGraphicsState();
    const Rect bounds = this->bounds();
    Gradient(Color::calibratedWhite(0.87, 1.0), Color::calibratedWhite(0.96, 1.0))
        .drawInBezierPath(BezierPath::withRect(bounds), 90);
    // A light line just under the top edge.
    Color::calibratedWhite(0.84, 1.0).set();
    // A one-point-high strip the full width of the bounds. With minY 0 and a height of 40, it
    // covers y 39 to 40.
    appkit::RectFill({bounds.minX(), bounds.maxY() - 1, bounds.width, 1});
    GraphicsContext::restoreGraphicsState();
}

Color HVCMainVPNSplitView::dividerColor() const
{
    // A near-black grey, fully opaque.
    return Color::calibratedWhite(0.2, 1.0);
}
