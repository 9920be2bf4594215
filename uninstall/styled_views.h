// The uninstaller window's panel backgrounds: grey gradients, outlines and
// a divider colour.
#pragma once

#include "platform/appkit/appkit.h"

// Each panel class here inherits View's constructors and overrides only drawRect. The dirty
// rectangle is ignored, and the whole bounds are repainted on every call.
class HVCNavbarView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

class HVCStandardControlPanelView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

class HVCStandardPanelBannerView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

class HVCVProfileDetailBannerView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

class HVCDarkPanelBannerView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

class HVCBottomPanelView : public appkit::View {
public:
    using View::View;
    void drawRect(appkit::Rect dirty) override;
};

// This split view draws as its base class does, except for its divider, which it colours dark
// grey.
class HVCMainVPNSplitView : public appkit::SplitView {
public:
    using SplitView::SplitView;
    appkit::Color dividerColor() const override;
};
