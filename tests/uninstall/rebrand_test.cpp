// Product-name lookup and the panel views.
#include "platform/appkit/appkit.h"
#include "support/mac_root.h"
#include "uninstall/rebrand.h"
#include "uninstall/styled_views.h"
#include "plist_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace uninstall_test;

namespace {

// Path of the configuration file, taken from the build's HVC_REBRAND_FILE and written under the
// test root only by the tests that need it.
constexpr const char *kConfFile = HVC_REBRAND_FILE;

// The text map lives for the whole process, so each scenario runs in a child
// of its own and sends back the answers it got, one per line.
std::vector<std::string> answers_in_child(const std::function<std::vector<std::string>()> &scenario)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {"pipe failed"};
    const pid_t pid = ::fork();
    // The child runs the scenario, writes every answer in a single write and leaves with _exit, so
    // atexit handlers and the test framework's exit work do not run in the copy.
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        for (const auto &a : scenario())
            out += a + "\n";
        // A short or failed write loses the later answers, and the comparison in the test then
        // fails rather than this line.
        ssize_t ignored = ::write(fds[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The exit status is not checked; a child that crashes shows up as missing answers.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, so "a\nb\n" gives {"a","b"} and an unfinished
    // last line is dropped.
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    return lines;
}

class RebrandTest : public ::testing::Test {
protected:
    // Before any lookup, points the main bundle at an Uninstall.app under the test root, so its
    // Resources folder holds the bundle's rebrand_text.plist.
    void SetUp() override
    {
        bundle_ = root_.path("/Applications/Uninstall.app");
        std::filesystem::create_directories(bundle_ + "/Contents/Resources");
        appkit::Bundle::mainBundle().setBundlePath(bundle_);
    }
    void write_bundle_file(const std::string &content)
    {
        root_.write("/Applications/Uninstall.app/Contents/Resources/rebrand_text.plist", content);
    }
    hvc::test::MacRoot root_;
    std::string bundle_;
};

// With no file in either place, each lookup returns its given default or the built-in
// "Halvicorder", and with_product_name leaves its text as it is.
TEST_F(RebrandTest, WithoutAnyFileEveryLookupGivesItsDefault)
{
    const auto got = answers_in_child([] {
        return std::vector<std::string>{get_hvcpname_local(), gethvctxt("Title", "dflt"), get_hvcpname(),
                                        with_product_name("Uninstall Halvicorder")};
    });
    EXPECT_EQ(got, (std::vector<std::string>{"Halvicorder", "dflt", "Halvicorder", "Uninstall Halvicorder"}));
}

TEST_F(RebrandTest, LookupsFollowTheMapRules)
{
    // The expectation for this 40-character key is its default, so a key this long is not matched.
    const std::string long_key(40, 'K');
    write_bundle_file(plist_xml({{"ProductName", std::string("Acme Shield")},
                                 {"Empty", std::string("")},
                                 {"Count", 5LL},
                                 {long_key, std::string("long")},
                                 {"Greeting", std::string("Hello")}}));
    // Capturing by reference is fine because the forked child runs the lambda before
    // answers_in_child returns.
    const auto got = answers_in_child([&] {
        return std::vector<std::string>{
            get_hvcpname_local(),                          // the bundle's file feeds the map
            gethvctxt_ex(nullptr, "productname", "none"),  // keys ignore letter case
            gethvctxt_ex(nullptr, "Empty", "empty-default"), // empty texts are left out
            gethvctxt_ex(nullptr, "Count", "not-a-text"),  // other value types are skipped
            gethvctxt_ex(nullptr, long_key.c_str(), "too-long"),
            gethvctxt_ex(nullptr, "", "no-key"),
            gethvctxt_ex(nullptr, "Missing", "missing"),
            with_product_name("Halvicorder removed Halvicorder"),
        };
    });
    // The last answer shows that every "Halvicorder" in the text is replaced, not only the first.
    EXPECT_EQ(got, (std::vector<std::string>{"Acme Shield", "Acme Shield", "empty-default", "not-a-text",
                                             "too-long", "no-key", "missing", "Acme Shield removed Acme Shield"}));
}

TEST_F(RebrandTest, AnEmptyProductNameKeepsTheDefault)
{
    write_bundle_file(plist_xml({{"ProductName", std::string("")}}));
    const auto got = answers_in_child([] { return std::vector<std::string>{get_hvcpname_local()}; });
    EXPECT_EQ(got, (std::vector<std::string>{"Halvicorder"}));
}

// The first call, get_hvcpname_local, loads the bundle's file. The configuration file is then
// never read, so "Only" falls back to its default.
TEST_F(RebrandTest, TheFirstFileReadDecidesForTheWholeProcess)
{
    write_bundle_file(plist_xml({{"ProductName", std::string("Bundle Name")}}));
    root_.write(kConfFile, plist_xml({{"ProductName", std::string("Conf Name")}, {"Only", std::string("conf")}}));
    const auto got = answers_in_child([] {
        return std::vector<std::string>{get_hvcpname_local(), get_hvcpname(), gethvctxt("Only", "bundle-map")};
    });
    EXPECT_EQ(got, (std::vector<std::string>{"Bundle Name", "Bundle Name", "bundle-map"}));
}

// Here get_hvcpname runs first and reads the broken configuration file. The map stays empty, and
// the bundle's later name is never loaded either.
TEST_F(RebrandTest, AnUnreadableFirstFileLeavesTheMapEmptyForGood)
{
    root_.write(kConfFile, "this is not a property list");
    write_bundle_file(plist_xml({{"ProductName", std::string("Bundle Name")}}));
    const auto got = answers_in_child([] {
        return std::vector<std::string>{get_hvcpname(), get_hvcpname_local()};
    });
    EXPECT_EQ(got, (std::vector<std::string>{"Halvicorder", "Halvicorder"}));
}

// Lookups with a null or empty key return the default without loading a file, so the later
// get_hvcpname_local still reads the bundle's file.
TEST_F(RebrandTest, AnEmptyKeyDoesNotDecideTheFile)
{
    write_bundle_file(plist_xml({{"ProductName", std::string("Bundle Name")}}));
    root_.write(kConfFile, plist_xml({{"ProductName", std::string("Conf Name")}}));
    const auto got = answers_in_child([] {
        return std::vector<std::string>{gethvctxt(nullptr, "d"), gethvctxt("", "e"), get_hvcpname_local()};
    });
    EXPECT_EQ(got, (std::vector<std::string>{"d", "e", "Bundle Name"}));
}

// ---- panel views ----

using appkit::Color;
using appkit::DrawOp;
using Kind = appkit::DrawOp::Kind;

// Expected white levels at the start and end of the gradient, and whether a one-point black stroke
// follows it.
struct PanelCase {
    const char *name;
    std::function<std::unique_ptr<appkit::View>(appkit::Rect)> make;
    double from, to;
    bool outline;
};

// The context is made before drawRect so the view's drawing is recorded in it. A depth of zero
// afterward means every save was matched by a restore.
std::vector<DrawOp> draw(appkit::View &v)
{
    appkit::GraphicsContext ctx;
    v.drawRect({1, 1, 2, 2}); // the dirty part must not matter
    EXPECT_EQ(ctx.depth(), 0) << "graphics state left saved";
    return ctx.ops();
}

TEST(PanelViews, GradientPanelsPaintTheirWholeBounds)
{
    const std::vector<PanelCase> cases = {
        {"navbar", [](appkit::Rect r) { return std::make_unique<HVCNavbarView>(r); }, 0.6, 0.9, true},
        {"control panel", [](appkit::Rect r) { return std::make_unique<HVCStandardControlPanelView>(r); }, 0.6, 0.9, true},
        {"panel banner", [](appkit::Rect r) { return std::make_unique<HVCStandardPanelBannerView>(r); }, 1.0, 0.9, true},
        {"profile banner", [](appkit::Rect r) { return std::make_unique<HVCVProfileDetailBannerView>(r); }, 1.0, 0.9, false},
        {"dark banner", [](appkit::Rect r) { return std::make_unique<HVCDarkPanelBannerView>(r); }, 0.7, 0.9, false},
    };
    // The frame has a non-zero origin while the bounds start at zero, so the checks below show
    // that views paint their bounds, not their frame or the dirty rect.
    const appkit::Rect frame{10, 20, 200, 50};
    const appkit::Rect bounds{0, 0, 200, 50};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto view = c.make(frame);
        const auto ops = draw(*view);
        // The expected order is save, gradient, an optional stroke, then restore: 4 operations
        // with an outline and 3 without.
        ASSERT_EQ(ops.size(), c.outline ? 4u : 3u);
        EXPECT_EQ(ops.front().kind, Kind::SaveState);
        EXPECT_EQ(ops.back().kind, Kind::RestoreState);
        EXPECT_EQ(ops[1].kind, Kind::Gradient);
        EXPECT_EQ(ops[1].rect, bounds);
        EXPECT_EQ(ops[1].color, Color::calibratedWhite(c.from, 1.0));
        EXPECT_EQ(ops[1].end_color, Color::calibratedWhite(c.to, 1.0));
        EXPECT_EQ(ops[1].angle, 90);
        if (c.outline) {
            EXPECT_EQ(ops[2].kind, Kind::Stroke);
            EXPECT_EQ(ops[2].rect, bounds);
            EXPECT_EQ(ops[2].color, Color::black());
            EXPECT_EQ(ops[2].line_width, 1.0);
        }
    }
}

TEST(PanelViews, BottomPanelDrawsALineJustUnderItsTop)
{
    HVCBottomPanelView view({0, 0, 300, 40});
    const auto ops = draw(view);
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[1].kind, Kind::Gradient);
    EXPECT_EQ(ops[1].color, Color::calibratedWhite(0.87, 1.0));
    EXPECT_EQ(ops[1].end_color, Color::calibratedWhite(0.96, 1.0));
    EXPECT_EQ(ops[2].kind, Kind::Fill);
    // The line sits at y = 39, which is the height 40 minus 1. It spans the full width of 300 and
    // is one point tall.
    EXPECT_EQ(ops[2].rect, (appkit::Rect{0, 39, 300, 1}));
    EXPECT_EQ(ops[2].color, Color::calibratedWhite(0.84, 1.0));
}

TEST(PanelViews, SplitViewDividerIsDarkGrey)
{
    HVCMainVPNSplitView split({0, 0, 100, 100});
    // Asking through an appkit::SplitView reference checks that callers holding the base type get
    // the subclass's colour.
    const appkit::SplitView &base = split;
    EXPECT_EQ(base.dividerColor(), Color::calibratedWhite(0.2, 1.0));
}

} // namespace
