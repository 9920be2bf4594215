// The status poll's decisions over sequences of engine reports.
#include "poll_logic.h"

#include <gtest/gtest.h>

#include <vector>

using namespace hvc::gui;

namespace {

// Copies the queue's entries into a vector in index order, from 0 up to Size(). A whole queue can
// then be checked with one EXPECT_EQ, which prints every entry when it fails.
std::vector<PollAction> actions(const ActionQueue &q)
{
    std::vector<PollAction> out;
    for (size_t i = 0; i < q.Size(); ++i)
        out.push_back(q[i]);
    return out;
}

TEST(PollAutostart, ConnectsOnceWhenTheFirstRunFindsItOn)
{
    // Each row runs on a fresh PollLogic and queue. autostart, server and enabled go to Autostart
    // in that order. queued says whether exactly one connect is expected, and pending_after is
    // what AutostartPending should then report. Only the disabled-button row leaves the request
    // pending.
    const struct {
        const char *what;
        bool autostart, server, enabled;
        bool queued, pending_after;
    } first_runs[] = {
        {"on, server, enabled", true, true, true, true, false},
        {"on, server, disabled: try later", true, true, false, false, true},
        {"off", false, true, true, false, false},
        {"on, empty server", true, false, true, false, false},
    };
    for (const auto &c : first_runs) {
        PollLogic poll;
        ActionQueue q;
        poll.Autostart(c.autostart, c.server, c.enabled, q);
        EXPECT_EQ(q.Size(), c.queued ? 1u : 0u) << c.what;
        if (c.queued) {
            EXPECT_EQ(q[0], PollAction::connect) << c.what;
        }
        EXPECT_EQ(poll.AutostartPending(), c.pending_after) << c.what;
    }
}

// A first run that finds no server settles autostart for good. A later run that finds everything
// on still queues nothing, unlike a first run that only found the button disabled.
TEST(PollAutostart, NeverAfterTheFirstRunFoundNoServer)
{
    PollLogic poll;
    ActionQueue q;
    poll.Autostart(true, false, true, q);
    poll.Autostart(true, true, true, q);
    EXPECT_EQ(q.Size(), 0u);
}

// Three separate queues show which run queued what. The first run, with the button disabled,
// queues nothing but stays pending. The second queues one connect, and the third finds nothing
// pending any more.
TEST(PollAutostart, WaitsForTheButtonThenConnectsOnlyOnce)
{
    PollLogic poll;
    ActionQueue q1, q2, q3;
    poll.Autostart(true, true, false, q1);
    poll.Autostart(true, true, true, q2);
    poll.Autostart(true, true, true, q3);
    EXPECT_EQ(q1.Size(), 0u);
    EXPECT_EQ(actions(q2), std::vector<PollAction>{PollAction::connect});
    EXPECT_EQ(q3.Size(), 0u);
}

// Status takes the text, the keep-alive flag, the value ConnectTime later reports, and the current
// time. Only "Tunnel running" with keep-alive 1 arms the poll; then ConnectTime returns 5000 and
// ShowNotice turns false. "Connected", or running with keep-alive 0, leaves both Armed and
// ConnectTime at 0.
TEST(PollKeepAlive, TunnelRunningArmsOnlyWithKeepAliveOn)
{
    PollLogic off;
    off.Status("Tunnel running", 0, 5000, 1);
    EXPECT_EQ(off.Armed(), 0);
    EXPECT_EQ(off.ConnectTime(), 0);
    EXPECT_TRUE(off.ShowNotice());

    PollLogic on;
    on.Status("Connected", 1, 4000, 1);
    EXPECT_EQ(on.Armed(), 0);
    on.Status("Tunnel running", 1, 5000, 1);
    EXPECT_EQ(on.Armed(), 1);
    EXPECT_EQ(on.ConnectTime(), 5000);
    EXPECT_FALSE(on.ShowNotice());
    // A new session restarts the clock; a new connect disarms.
    on.SessionStarted();
    EXPECT_EQ(on.ConnectTime(), 0);
    on.ConnectStarting();
    EXPECT_EQ(on.Armed(), 0);
}

// LoggedIn matches whole texts only. "Connected " with a trailing space is refused, and so is the
// empty string. Steps before the login and texts from a tunnel that is ending are refused as well.
TEST(PollLogin, TheTunnelsStepsMeanTheLoginWentThrough)
{
    for (const char *s : {"Login succeed", "Starting PPPd", "Initializing tunnel", "Connecting to proxy",
                          "Connecting to server", "Connected", "Tunnel running"})
        EXPECT_TRUE(PollLogic::LoggedIn(s)) << s;
    for (const char *s : {"Setting up the tunnel", "Connecting...", "Set up tunnel failed", "Stopping tunnel", "Ready",
                          "Tunnel closed", "Session is killed, cleaning up... ", "", "Connected "})
        EXPECT_FALSE(PollLogic::LoggedIn(s)) << s;
}

// The button text is a digit followed by a label. A leading '1' enables connect and '0' does not.
// stop is true only for the label "Connect" while the window is shown and the poll is not armed,
// whatever the digit. "1Connected" is a different label and never stops.
TEST(PollButton, DigitEnablesAndIdleWhileWatchedStops)
{
    const struct {
        const char *text;
        bool shown;
        bool armed;
        bool enable, stop;
    } cases[] = {
        {"1Cancel", true, false, true, false},     {"0Cancel", true, false, false, false},
        {"0Disconnect", true, false, false, false}, {"1Disconnect", true, false, true, false},
        {"1Connect", true, false, true, true},      {"1Connect", false, false, true, false},
        {"1Connect", true, true, true, false},      {"0Connect", true, false, false, true},
        {"1Connected", true, false, true, false},
    };
    for (const auto &c : cases) {
        PollLogic poll;
        if (c.armed)
            poll.Status("Tunnel running", 1, 1, 1);
        const ButtonDecision d = poll.Button(c.text, c.shown);
        EXPECT_EQ(d.enable_connect, c.enable) << c.text;
        EXPECT_EQ(d.stop, c.stop) << c.text << " shown " << c.shown << " armed " << c.armed;
    }
}

// Keep-alive reconnects after every down code but 2, each time after a
// longer wait: 1 s, 2, 4 ... at most 60 s. The wait is over once, when the
// poll asks at or after its end.
TEST(PollDown, ArmedKeepAliveReconnectsAfterAGrowingWait)
{
    PollLogic poll;
    long long now = 1000000;
    poll.Status("Tunnel running", 1, 100, now);
    // The waits double from 1000 ms and are capped at 60000. After 32000 the next would be 64000,
    // which the cap cuts to 60000, and every later wait stays there.
    const long long expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (long long wait : expected) {
        ActionQueue q;
        poll.Down(wait % 2 ? 3 : 6, 1, now, q);
        EXPECT_EQ(actions(q), std::vector<PollAction>{PollAction::reconnect}) << wait;
        EXPECT_EQ(poll.Armed(), 1) << "keep-alive stays on between its attempts";
        EXPECT_TRUE(poll.ReconnectPending());
        // ReconnectDue is false one millisecond early, true exactly at now + wait, and false at
        // the very next ask. It reports the end of each wait once.
        EXPECT_FALSE(poll.ReconnectDue(now + wait - 1)) << wait;
        EXPECT_TRUE(poll.ReconnectDue(now + wait)) << wait;
        EXPECT_FALSE(poll.ReconnectDue(now + wait + 1)) << "once";
        // The next attempt fails before its tunnel runs.
        now += wait + 300;
    }
}

// A tunnel that ran a minute starts the waits from 1 s again.
TEST(PollDown, ATunnelThatRanAMinuteResetsTheWait)
{
    // Four downs, 100000 ms apart, grow the wait through 1000, 2000 and 4000 to 8000 ms. A tunnel
    // that then runs 59999 ms, under a minute, gets 16000. One that runs a full 60000 ms is waited
    // on for 1000 again. The run is measured from Status's current-time argument to Down's time.
    PollLogic poll;
    long long now = 5000;
    poll.Status("Tunnel running", 1, 1, now);
    for (int i = 0; i < 4; ++i) {
        ActionQueue q;
        poll.Down(6, 1, now, q);
        now += 100000;
        // 100000 ms is longer than any wait reached so far, so each ask finds the wait over and
        // uses up its single due report.
        ASSERT_TRUE(poll.ReconnectDue(now));
    }
    poll.Status("Tunnel running", 1, 2, now);
    ActionQueue shortly;
    poll.Down(6, 1, now + 59999, shortly);
    EXPECT_FALSE(poll.ReconnectDue(now + 59999 + 16000 - 1)) << "under a minute: the wait keeps growing";
    now += 59999 + 16000;
    poll.Status("Tunnel running", 1, 3, now);
    ActionQueue later;
    poll.Down(6, 1, now + 60000, later);
    EXPECT_TRUE(poll.ReconnectDue(now + 60000 + 1000));
}

// Down code 2 (the connect failed: a refused login, routes that could not
// be set) ends keep-alive, also between its attempts; so do a stop and a
// new connect.
TEST(PollDown, DownCode2AStopOrANewConnectEndKeepAlive)
{
    // Code 6 at 2000 makes a reconnect due at 3000, and that report is used up. Code 2 at 4000
    // then queues a stop, disarms the poll and leaves nothing pending, even while keep-alive was
    // between attempts.
    PollLogic poll;
    poll.Status("Tunnel running", 1, 100, 1000);
    ActionQueue first;
    poll.Down(6, 1, 2000, first);
    ASSERT_TRUE(poll.ReconnectDue(3000));
    ActionQueue second;
    poll.Down(2, 1, 4000, second);
    EXPECT_EQ(actions(second), std::vector<PollAction>{PollAction::stop});
    EXPECT_EQ(poll.Armed(), 0);
    EXPECT_FALSE(poll.ReconnectPending());

    PollLogic stopped;
    stopped.Status("Tunnel running", 1, 100, 1000);
    ActionQueue q;
    stopped.Down(6, 1, 2000, q);
    // EndKeepAlive after a down drops the pending reconnect. Even 98 s later nothing is due, and
    // Armed falls to 0.
    stopped.EndKeepAlive();
    EXPECT_FALSE(stopped.ReconnectDue(100000));
    EXPECT_EQ(stopped.Armed(), 0);

    PollLogic reconnected;
    reconnected.Status("Tunnel running", 1, 100, 1000);
    // Three downs grow the wait to 4000 ms. ConnectStarting clears the pending attempt and resets
    // the waits, so after a new running tunnel the down at 41000 is due at 42000, 1000 ms later.
    for (long long t : {2000LL, 10000LL, 30000LL}) {
        ActionQueue r;
        reconnected.Down(6, 1, t, r);
    }
    reconnected.ConnectStarting();
    EXPECT_FALSE(reconnected.ReconnectPending());
    reconnected.Status("Tunnel running", 1, 200, 40000);
    ActionQueue again;
    reconnected.Down(6, 1, 41000, again);
    EXPECT_TRUE(reconnected.ReconnectDue(42000)) << "a new connect starts the waits from 1 s";
}

// Keep-alive's attempt that could not start: a failure another attempt may
// mend (the gateway's name could not be looked up for now) is tried again
// after the next, longer wait; any other ends keep-alive.
TEST(PollDown, AnAttemptThatCouldNotStartForNowIsTriedAgain)
{
    // The first wait was 1000 ms (down at 10000, due at 11000). With may_retry, StartFailed at
    // 12000 keeps the poll armed and schedules the next wait, 2000 ms, so the attempt is due at
    // 14000. A further retry waits 4000. Without may_retry, Armed becomes 0 and nothing is
    // pending; due 0 stands for that.
    const struct {
        bool may_retry;
        int armed;
        long long due; // 0: no attempt pending
    } cases[] = {
        {true, 1, 12000 + 2000},
        {false, 0, 0},
    };
    for (const auto &c : cases) {
        PollLogic poll;
        poll.Status("Tunnel running", 1, 100, 1000);
        ActionQueue q;
        poll.Down(6, 1, 10000, q);
        ASSERT_TRUE(poll.ReconnectDue(11000));
        poll.StartFailed(c.may_retry, 12000);
        EXPECT_EQ(poll.Armed(), c.armed) << c.may_retry;
        EXPECT_EQ(poll.ReconnectPending(), c.due != 0) << c.may_retry;
        if (c.due != 0) {
            EXPECT_FALSE(poll.ReconnectDue(c.due - 1));
            EXPECT_TRUE(poll.ReconnectDue(c.due));
            // And again after a longer wait still.
            poll.StartFailed(true, c.due);
            EXPECT_FALSE(poll.ReconnectDue(c.due + 4000 - 1));
            EXPECT_TRUE(poll.ReconnectDue(c.due + 4000));
        }
    }
}

// Reconnect needs three things: keep-alive on at "Tunnel running" (which arms the poll),
// keep-alive on at Down, and a code other than 0 and 2. Code 0 on an armed poll queues nothing.
// Every other row queues one stop.
TEST(PollDown, WithoutArmingOrKeepAliveAStop)
{
    const struct {
        int keepalive_at_running, keepalive_at_down, code;
        std::vector<PollAction> expect;
    } cases[] = {
        {0, 0, 6, {PollAction::stop}},
        {1, 0, 6, {PollAction::stop}}, // keep-alive switched off since
        {0, 1, 3, {PollAction::stop}}, // never armed
        {1, 1, 0, {}},                 // no code
        {1, 1, 1, {PollAction::reconnect}},
        {1, 1, 2, {PollAction::stop}}, // the connect failed: keep-alive ends
    };
    for (const auto &c : cases) {
        PollLogic poll;
        poll.Status("Tunnel running", c.keepalive_at_running, 1, 1);
        ActionQueue q;
        poll.Down(c.code, c.keepalive_at_down, 2, q);
        EXPECT_EQ(actions(q), c.expect) << c.keepalive_at_running << c.keepalive_at_down << c.code;
    }
}

// The queue keeps its first four pushes in push order. The fifth push leaves it unchanged, so Size
// stays 4.
TEST(PollQueue, HoldsFourInOrder)
{
    ActionQueue q;
    q.Push(PollAction::connect);
    q.Push(PollAction::stop);
    q.Push(PollAction::stop);
    q.Push(PollAction::reconnect);
    q.Push(PollAction::stop);
    EXPECT_EQ(actions(q), (std::vector<PollAction>{PollAction::connect, PollAction::stop, PollAction::stop,
                                                   PollAction::reconnect}));
}

} // namespace
