// The entry of ov-baydock-cli: process start-up, the runtime, and the exit code of cli_run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_run.hpp"
#include "cli/output.hpp"
#include "common/name_lock.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "images/docker_engine.hpp"

namespace {

// A descriptor that is closed at start would be handed out by the next open() (a result
// file, an ISO), and our text for standard output or error would land in it.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// SIGINT, SIGTERM and SIGHUP stop the build: every child it started is ended, the build
// fails at its next step (or, once it is being put in place, finishes that), removes
// what it made, writes its result and lets go of its folder's lock, and cli_run reports
// the signal. Should the build not come back within the stop's margin, the program ends
// here with the signal's exit code; what is left is the next build's to remove or finish.
void stop_build_on_signals() {
    auto handled = baydock::common::handle_stop_signals([](int signal) {
        if (baydock::common::stop_program(signal, baydock::common::NameLock::wait_until_all_released)) {
            // Back: the main thread is writing its last line and ends the program itself.
            std::this_thread::sleep_for(baydock::common::kUnwindMargin);
        }
        ::_exit(baydock::common::stop_exit_code());
    });
    if (!handled)
        baydock::cli::FdWriter(STDERR_FILENO)
            .write(fmt::format("warning: signals will end the program without stopping its build: {}\n",
                               handled.error()));
}

}  // namespace

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // A reader that went away gives EPIPE on write, which the writers ignore.
    ::signal(SIGPIPE, SIG_IGN);
    // Before the runtime's threads start, so that none of them takes these signals.
    baydock::common::block_stop_signals();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    auto runtime = baydock::common::Runtime::start();
    if (!runtime) {
        baydock::cli::FdWriter(STDERR_FILENO)
            .write(fmt::format("error: could not start the async runtime: {}\n", runtime.error()));
        ::_exit(1);
    }

    stop_build_on_signals();

    baydock::images::SharedDockerEngine engine = std::make_shared<baydock::images::DockerCli>();
    baydock::cli::FdWriter standard_output(STDOUT_FILENO);
    int code = baydock::cli::cli_run(**runtime, args, std::move(engine), standard_output,
                                     std::make_unique<baydock::cli::FdWriter>(STDERR_FILENO));

    // Pool threads may still be blocked in a task nobody waits for; the process ends now
    // with what cli_run earned instead of joining them.
    std::fflush(nullptr);
    ::_exit(code);
}
