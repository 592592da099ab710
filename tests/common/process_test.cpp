#include "common/process.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace baydock::common {
namespace {

ProcessOptions sh(const std::string& script) { return ProcessOptions{.argv = {"sh", "-c", script}}; }

TEST(Process, DrainsAMegabyteOnEachStreamWithoutStalling) {
    // Both streams far exceed a pipe's buffer: reading one after the other would hang.
    auto out = run_process(sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                              "head -c 1048576 /dev/zero; echo done >&2"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes.size(), 2u * 1048576);
    EXPECT_EQ(out->stderr_bytes.size(), 1048576u + 5);
}

TEST(Process, ReportsExitCodesAndSignalsInTheirStandardText) {
    auto exited = run_process(sh("exit 3"));
    ASSERT_TRUE(exited);
    EXPECT_FALSE(exited->status.success());
    EXPECT_EQ(exited->status.text(), "exit status: 3");

    auto killed = run_process(sh("kill -KILL $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");

    auto terminated = run_process(sh("kill -TERM $$"));
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->status.text(), "signal: 15 (SIGTERM)");

    // A core-dump wait status is built by hand: whether a real core is written depends
    // on the machine's limits.
    EXPECT_EQ(ExitStatus::from_wait_status(SIGSEGV | 0x80).text(), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(ExitStatus::from_wait_status(0).text(), "exit status: 0");
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
    auto out = run_process(ProcessOptions{.argv = {"printf", "%s|", "$(touch x)", "a b", "*", ""}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, "$(touch x)|a b|*||");
}

TEST(Process, StdinIsAtEndOfFileWhenNull) {
    auto out = run_process(ProcessOptions{.argv = {"cat"}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(Process, AMissingProgramIsAnOsError) {
    auto out = run_process(ProcessOptions{.argv = {"baydock-no-such-program"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

TEST(Process, DiscardAndEnvironmentOverrides) {
    ProcessOptions options = sh("echo \"$BAYDOCK_TEST_VALUE\"; echo noise >&2");
    options.stderr_mode = OutputMode::discard;
    options.env_overrides = {{"BAYDOCK_TEST_VALUE", "over"}};
    auto out = run_process(options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "over\n");
    EXPECT_EQ(out->stderr_bytes, "");
}

TEST(Process, StandardOutputCanBeSentToOurStandardError) {
    // The tools the command line runs must not write into its result document.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto out = run_process({.argv = {"sh", "-c", "echo to-out; echo to-err >&2"},
                            .stdout_mode = OutputMode::to_stderr,
                            .stderr_mode = OutputMode::inherit});
    const std::string ours_out = testing::internal::GetCapturedStdout();
    const std::string ours_err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(ours_out, "");
    EXPECT_EQ(ours_err, "to-out\nto-err\n");
}

TEST(Process, ChildrenStartWithDefaultSignalHandling) {
    // The command-line program ignores SIGPIPE; its tools must not inherit that (a shell
    // cannot even undo a signal ignored at its start).
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    auto probe = run_process(sh("kill -PIPE $$; exit 0"));
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status.text(), "signal: 13 (SIGPIPE)");
}

TEST(Process, AKilledChildIsReaped) {
    auto child = ChildProcess::spawn(ProcessOptions{.argv = {"sleep", "30"}});
    ASSERT_TRUE(child) << child.error();
    child->kill(SIGKILL);
    auto out = child->wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.text(), "signal: 9 (SIGKILL)");
}

TEST(Process, AStopSignalKillsTheChildrenStartedWithItWhileTheyRunOrAtOnceAfterwards) {
    test::TempDir dir;
    const std::string started = (dir / "started").string();
    StopSignal stop;
    std::optional<Result<ProcessOutput>> running;
    std::thread waiter([&] {
        running = run_process({.argv = {"sh", "-c", "touch \"$0\"; exec sleep 60", started}, .stop = &stop});
    });
    // Stopped while it runs (a bounded wait for its start).
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(started)) << "the child never started";
    const auto start = std::chrono::steady_clock::now();
    stop.trigger();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(running && *running) << (running ? running->error() : "no result");
    EXPECT_EQ((*running)->status.text(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(stop.triggered());

    auto late = run_process({.argv = {"sleep", "60"}, .stop = &stop});
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->status.text(), "signal: 9 (SIGKILL)");
}

TEST(Process, AStopReachesWhatTheChildStartedWhichWouldOtherwiseHoldItsOutputOpen) {
    // A wrapper script's tool, a credential helper: it keeps the child's pipes open, and
    // the wait would last as long as it does.
    test::TempDir dir;
    const std::string grandchild = (dir / "grandchild").string();
    StopSignal stop;
    std::optional<Result<ProcessOutput>> running;
    std::thread waiter([&] {
        running = run_process(
            {.argv = {"sh", "-c", "sleep 60 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", grandchild},
             .stop = &stop});
    });
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(grandchild); }, std::chrono::seconds(30)));
    const pid_t held = std::stoi(test::read_text(grandchild));
    stop.trigger();
    waiter.join();
    ASSERT_TRUE(running && *running) << (running ? running->error() : "no result");
    EXPECT_EQ((*running)->status.text(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(test::wait_until([&] { return ::kill(held, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(Process, AChildEndsWithTheThreadThatStartedIt) {
    // So a program killed outright leaves none of its tools running.
    std::optional<ChildProcess> orphan;
    std::thread starter([&] {
        auto child = ChildProcess::spawn({.argv = {"sleep", "60"}});
        if (child) orphan.emplace(std::move(*child));
    });
    starter.join();
    ASSERT_TRUE(orphan);
    auto out = orphan->wait();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.text(), "signal: 9 (SIGKILL)");
}

// Stopping the program ends every child it started: SIGTERM first, SIGKILL for one that
// ignores it, and a child started afterwards at once. Run in a child process of the
// test (a death test): the stop is for the rest of the program's life.
TEST(ProcessDeathTest, StoppingTheProgramEndsEveryChildItStartedAndAnyItStartsLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    auto stop = [&dir] {
        using namespace std::chrono;
        const std::string polite_ready = (dir / "polite").string(), stubborn_ready = (dir / "stubborn").string();
        std::optional<Result<ProcessOutput>> polite, stubborn;
        std::thread a([&] { polite = run_process(sh(fmt::format("touch '{}'; exec sleep 30", polite_ready))); });
        // A shell that ignores SIGTERM passes that on to what it becomes. Each child says
        // it is ready only once it is as it will be stopped: the stubborn one after its
        // trap, which a SIGTERM sent earlier would beat.
        std::thread b([&] {
            stubborn = run_process(sh(fmt::format("trap '' TERM; touch '{}'; exec sleep 30", stubborn_ready)));
        });
        auto ready = [&] {
            return std::filesystem::exists(polite_ready) && std::filesystem::exists(stubborn_ready) &&
                   live_children() == 2;
        };
        if (!test::wait_until(ready, seconds(30))) std::_Exit(2);
        const auto started = steady_clock::now();
        stop_all_children(milliseconds(500));
        const auto took = steady_clock::now() - started;
        a.join();
        b.join();
        if (live_children() != 0) std::_Exit(3);
        if (!*polite || (*polite)->status.text() != "signal: 15 (SIGTERM)") std::_Exit(4);
        if (!*stubborn || (*stubborn)->status.text() != "signal: 9 (SIGKILL)") std::_Exit(5);
        if (took < milliseconds(500) || took > seconds(5)) std::_Exit(6);
        auto later = run_process(sh("exec sleep 30"));
        if (!later || later->status.text() != "signal: 9 (SIGKILL)") std::_Exit(7);
        std::_Exit(0);
    };
    EXPECT_EXIT(stop(), testing::ExitedWithCode(0), "");
}

TEST(Process, StreamsStandardOutputThroughTheConsumer) {
    auto child = ChildProcess::spawn(sh("head -c 3145728 /dev/zero; echo note >&2"));
    ASSERT_TRUE(child) << child.error();
    size_t total = 0, chunks = 0;
    auto out = child->wait_streaming([&](std::string_view chunk) -> Result<void> {
        total += chunk.size();
        ++chunks;
        return {};
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(total, 3145728u);
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(out->stdout_bytes, "") << "streamed bytes are not kept";
    EXPECT_EQ(out->stderr_bytes, "note\n");
}

TEST(Process, AConsumerThatFailsEndsTheChildAndGivesItsError) {
    auto child = ChildProcess::spawn(sh("while :; do head -c 65536 /dev/zero; done"));
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    auto out = child->wait_streaming([](std::string_view) -> Result<void> { return fail("disk full"); });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "disk full");
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was left running";
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace baydock::common
