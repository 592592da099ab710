#include "common/process.hpp"

#include <signal.h>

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

}  // namespace
}  // namespace baydock::common
