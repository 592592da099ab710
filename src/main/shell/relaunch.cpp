// The exec of a relaunch and the children it leaves behind.
#include "main/shell/relaunch.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace baydock::shell {

// `copy` provides writable buffers, because execv takes `char*` and data() on a const string gives
// `const char*`. The pointers stay valid because `copy` lives until execv either replaces the
// process or returns.
Result<void> relaunch_program(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> pointers;
    for (auto& arg : copy) pointers.push_back(arg.data());
    // execv requires the argument array to end with a null pointer.
    pointers.push_back(nullptr);
    // Flushes every stdio output stream, because the exec discards any output still buffered.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", pointers.data());
    // execv returns only on failure, so reaching this line means errno still holds its reason.
    return fail(fmt::format("could not relaunch the program: {}", common::last_os_error()));
}

namespace {

// Lists the processes whose stat names this process as parent, by scanning /proc for directory
// names made only of digits.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        // Skips ".", "..", and every other entry that is not a process id.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
        auto close = stat.rfind(')');
        // A process that has vanished or cannot be read gives an empty text, so it is skipped
        // here.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        // The state letter comes first after the last ')', then the parent id: "42 (a) b) S 7 ..."
        // yields state 'S' and ppid 7.
        if (rest >> state >> ppid && ppid == self) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return children;
}

}  // namespace

void reap_children_of_previous_run() {
    auto children = own_children();
    if (children.empty()) return;
    // waitpid blocks, so the waits run on a detached thread that holds its own copy of the list.
    // Each wait is retried only when a signal interrupts it.
    std::thread([children] {
        for (pid_t child : children) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

}  // namespace baydock::shell
