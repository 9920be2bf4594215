// The plug-in's calls into the browser check the browser table's version
// before calling entries that older browsers lack.
#include "MacOSX/vpn/sslvpn/Firefox_SslVpn/npn.h"
#include "MacOSX/vpn/sslvpn/Firefox_SslVpn/plugin.h"

#include <gtest/gtest.h>

namespace {

// Reset before each case; they count calls the wrappers let through to the browser table's
// entries.
int writes = 0, notifies = 0;
// Returns the length it was given, so a call that got through yields 5, while version 7 expects -1
// without a call.
int32_t count_write(NPP, NPStream *, int32_t len, void *)
{
    ++writes;
    return len;
}
NPError count_notify(NPP, const char *, const char *, void *)
{
    ++notifies;
    return NPERR_NO_ERROR;
}

} // namespace

TEST(WebtunBrowserCalls, OlderBrowsersAreNotCalledForNewerEntries)
{
    // The rows show the version cut-offs: version 7 gets neither entry, version 8 gets write only,
    // and 9 and above get both.
    struct {
        uint16_t version;
        int32_t write_result;
        NPError notify_result;
        int writes, notifies;
    } cases[] = {
        {7, -1, NPERR_INCOMPATIBLE_VERSION_ERROR, 0, 0},
        {8, 5, NPERR_INCOMPATIBLE_VERSION_ERROR, 1, 0},
        {9, 5, NPERR_NO_ERROR, 1, 1},
        {0x0113, 5, NPERR_NO_ERROR, 1, 1},
    };
    for (const auto &c : cases) {
        NPNetscapeFuncs table{};
        table.version = c.version;
        table.write = count_write;
        table.geturlnotify = count_notify;
        // The wrappers read this global; it points at a stack table, so it is cleared after the
        // loop.
        browser = &table;
        writes = notifies = 0;
        char data[5] = {};
        EXPECT_EQ(NPN_Write(nullptr, nullptr, 5, data), c.write_result) << c.version;
        EXPECT_EQ(NPN_GetURLNotify(nullptr, "u", nullptr, nullptr), c.notify_result) << c.version;
        EXPECT_EQ(writes, c.writes) << c.version;
        EXPECT_EQ(notifies, c.notifies) << c.version;
        int pmaj, pmin, bmaj, bmin;
        NPN_Version(&pmaj, &pmin, &bmaj, &bmin);
        EXPECT_EQ(pmaj, 0);
        EXPECT_EQ(pmin, 22);
        // The version's high byte is the major: 0x0113 gives 1 and 19.
        EXPECT_EQ(bmaj, c.version >> 8);
        EXPECT_EQ(bmin, c.version & 0xff);
    }
    browser = nullptr;
}
