// What a delivery does to its route: Ctrl-C events after the first are dropped, however
// close together they come, and a second Ctrl-Break takes the default action.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

void handler(int) {}

TEST(TakeBreak, EachRouteIsLeftAsItsNextEventNeedsIt) {
    struct Case {
        int route;
        BreakHandler after;  // the route's setting once the handler was taken
    };
    const Case cases[] = {{route_ctrl_c, break_ignore}, {route_ctrl_break, break_default}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        ASSERT_NE(break_error, install_break_handler(c.route, handler));
        EXPECT_EQ(handler, take_break(c.route));
        EXPECT_EQ(c.after, install_break_handler(c.route, break_ignore));
        EXPECT_EQ(nullptr, take_break(c.route));  // ignored: dropped
    }
}

TEST(TakeBreak, CtrlCEventsAtOnceGiveTheHandlerOnce) {
    for (int round = 0; round < 50; ++round) {
        ASSERT_NE(break_error, install_break_handler(route_ctrl_c, handler));
        std::atomic<bool> go{false};
        std::atomic<int> taken{0};
        std::vector<std::thread> events;
        for (int i = 0; i < 8; ++i)
            events.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (take_break(route_ctrl_c) == handler) ++taken;
            });
        go.store(true);
        for (std::thread &t : events) t.join();
        ASSERT_EQ(1, taken.load()) << "round " << round;
    }
    (void)install_break_handler(route_ctrl_c, break_ignore);
}

TEST(TakeBreakDeathTest, SecondCtrlBreakTakesTheDefaultAction) {
    EXPECT_EXIT(
        {
            (void)install_break_handler(route_ctrl_break, handler);
            (void)take_break(route_ctrl_break);
            (void)take_break(route_ctrl_break);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
