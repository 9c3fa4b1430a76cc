// The print hook and the transport log level are process-wide and changed from
// one thread while others log: the ThreadSanitizer build checks that this is clean.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <zorv/zorv_log.h>

namespace {

std::atomic<int> g_lines{0};
void countLine(const char *)
{
    g_lines.fetch_add(1, std::memory_order_relaxed);
}

TEST(TransportLogThreads, HookAndLevelChangeWhileOtherThreadsLog)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&stop, t] {
            for (int i = 0; i < 2000 && !stop.load(); ++i) {
                ZORVLogMessage(5, "thread %d line %d %.2f", t, i, i * 0.5);
                zorvPrintf("plain %d", i);
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        zorvSetPrintHook(i % 2 == 0 ? countLine : nullptr);
        ZORVSetLogLevel(i % 5 + 1);
    }
    stop.store(true);
    for (auto &th : loggers)
        th.join();
    zorvSetPrintHook(nullptr);
    ZORVSetLogLevel(4);

    // With the hook gone nothing more arrives.
    int before = g_lines.load();
    ZORVLogMessage(5, "after");
    EXPECT_EQ(g_lines.load(), before);
}

}  // namespace
