// The progress lines: which events print, the decile rule, and lines from several threads.
#include "cli/progress_printer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace baydock::cli {
namespace {

// Appends a byte at a time and yields in between, so two writes that were not kept
// apart by the lock would come out mixed.
class SlowWriter final : public Writer {
public:
    // Keeps references to a string and a mutex it does not own, so both must outlive the writer;
    // Printed supplies them.
    explicit SlowWriter(std::string& into, std::mutex& guard) : into_(into), guard_(guard) {}
    // The lock is taken per byte, not per call, so it keeps single bytes whole but nothing longer;
    // whole lines can only come from whatever serializes writes above this writer.
    void write(std::string_view bytes) override {
        for (char c : bytes) {
            {
                std::lock_guard lock(guard_);
                into_.push_back(c);
            }
            std::this_thread::yield();
        }
    }

private:
    std::string& into_;
    std::mutex& guard_;
};

// text and guard are declared before printer, so they are constructed before the SlowWriter that
// binds references to them; putting printer first would hand it objects not yet built.
struct Printed {
    std::string text;
    std::mutex guard;
    std::shared_ptr<ProgressPrinter> printer =
        std::make_shared<ProgressPrinter>(std::make_shared<SharedStandardError>(std::make_unique<SlowWriter>(text, guard)));

    // Takes the same mutex the writer takes for each byte and returns a copy, so the caller reads
    // a consistent snapshot.
    std::string lines() {
        std::lock_guard lock(guard);
        return text;
    }
};

// With no message, the line text is the status and the percentage: event("downloading", 12)
// carries "downloading 12", which the expected lines below rely on.
common::ProgressEvent event(std::string status, double percentage, std::string message = "") {
    common::ProgressEvent e;
    e.status = std::move(status);
    e.percentage = percentage;
    e.message = message.empty() ? fmt::format("{} {}", e.status, percentage) : std::move(message);
    return e;
}

// The decile is the floor of the percentage over ten: 19.99 gives 1 and -0.5 gives -1, not 0. NaN
// gives 0, and infinities or values past the int64 range saturate to its max or min.
TEST(ProgressPrinter, DecileFloorsAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double percentage;
        int64_t decile;
    };
    const Row rows[] = {
        {0, 0}, {9.99, 0}, {10, 1}, {19.99, 1}, {99.99, 9}, {100, 10}, {nan, 0}, {-0.5, -1},
        {inf, std::numeric_limits<int64_t>::max()}, {1e300, std::numeric_limits<int64_t>::max()},
        {-inf, std::numeric_limits<int64_t>::min()}, {-1e300, std::numeric_limits<int64_t>::min()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.percentage);
        EXPECT_EQ(progress_decile(row.percentage), row.decile);
    }
}

TEST(ProgressPrinter, PrintsANewStatusOrANewTenthOfTheDownload) {
    using Events = std::vector<common::ProgressEvent>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        Events events;
        std::string lines;
    };
    // In the first row, 0 and 5 share tenth 0 and 12 and 12.5 share tenth 1, so only 0, 12 and 100
    // print for downloading. Rows with other statuses print only on a status change, and a status
    // that returns after another prints again even within the same tenth.
    const Row rows[] = {
        {"download by tenths, then the next stage",
         {event("downloading", 0), event("downloading", 5), event("downloading", 12), event("downloading", 12.5),
          event("downloading", 100), event("extracting", 100)},
         "[downloading] downloading 0\n[downloading] downloading 12\n[downloading] downloading 100\n"
         "[extracting] extracting 100\n"},
        {"the proxy note hides the first pull line",
         {event("pulling_images", 0, "Note: proxy"), event("pulling_images", 0, "Pulling image 1/2: a"),
          event("pulling_images", 45, "Pulling image 2/2: b"), event("saving_images", 92, "Saving")},
         "[pulling_images] Note: proxy\n[saving_images] Saving\n"},
        {"a NaN download counts as the first tenth",
         {event("downloading", 0), event("downloading", nan, "nan"), event("downloading", 10, "ten")},
         "[downloading] downloading 0\n[downloading] ten\n"},
        {"an unknown size prints one download line",
         {event("downloading", 0, "Initiating"), event("downloading", 0, "Downloading 0"),
          event("downloading", 0, "Downloading 0 again")},
         "[downloading] Initiating\n"},
        {"other statuses ignore tenths",
         {event("pulling_images", 0), event("pulling_images", 22.5), event("pulling_images", 67.5)},
         "[pulling_images] pulling_images 0\n"},
        {"a status that comes back is printed again",
         {event("filtering", 100), event("pulling_images", 0), event("filtering", 100)},
         "[filtering] filtering 100\n[pulling_images] pulling_images 0\n[filtering] filtering 100\n"},
        {"the decile is remembered for every status",
         {event("downloading", 50), event("extracting", 100), event("downloading", 55)},
         "[downloading] downloading 50\n[extracting] extracting 100\n[downloading] downloading 55\n"},
        {"an empty first status matches the initial state", {event("", 0, "nothing"), event("downloading", 0)},
         "[downloading] downloading 0\n"},
        // A version from the server, a name from the archive: never acted on by the
        // terminal, never a line of their own.
        {"text from outside is escaped",
         {event("resolving_delta", 0, "Comparing release 1.0\x1b]0;owned\x07 against the appliance inventory"),
          event("pulling_images", 0, "Pulling image 1/1: a\n[completed] done\r"), event("bad\x1b[2J", 0, "x")},
         "[resolving_delta] Comparing release 1.0\\x1b]0;owned\\x07 against the appliance inventory\n"
         "[pulling_images] Pulling image 1/1: a\\n[completed] done\\r\n[bad\\x1b[2J] x\n"},
    };
    // A new Printed for each row, so the previous row's last status and decile cannot suppress
    // this row's first line.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Printed out;
        auto sink = progress_sink(out.printer);
        for (const auto& e : row.events) common::emit_progress(sink, e);
        EXPECT_EQ(out.lines(), row.lines);
    }
}

// Runs on the SlowWriter, so a line written without the printer's own serialization would arrive
// torn and show up as an unexpected key in the counts.
TEST(ProgressPrinter, TwoThreadsGetWholeLinesAndOneLinePerChange) {
    const std::string message(40, 'x');
    Printed out;
    auto sink = progress_sink(out.printer);
    constexpr int kEvents = 200;
    // Each thread alternates between two statuses of its own, so every event is a change.
    auto alternate = [&](const std::string& status) {
        // Within a thread the status alternates, and the two threads never share a status, so
        // however they interleave each event differs from the one printed just before it.
        for (int i = 0; i < kEvents; ++i) common::emit_progress(sink, event(status + (i % 2 ? "_b" : "_a"), 0, message));
    };
    // Both threads repeat one shared status: that is a single change, however they race.
    auto repeat = [&] {
        for (int i = 0; i < kEvents; ++i) common::emit_progress(sink, event("saving_images", 92, message));
    };
    std::thread a(alternate, "alpha");
    std::thread b(alternate, "beta");
    // Both alternating threads finish before the repeating ones start, so the saving_images phase
    // begins after a different status and prints exactly once.
    a.join();
    b.join();
    std::thread c(repeat);
    std::thread d(repeat);
    c.join();
    d.join();

    std::string text = out.lines();
    ASSERT_FALSE(text.empty());
    // The split below relies on a trailing newline: without it find would return npos and the loop
    // would not stop, so this assertion ends the test first.
    ASSERT_EQ(text.back(), '\n');
    std::map<std::string, int> counts;
    // Each line is counted by its full text, so a torn or merged line becomes an extra key rather
    // than adding to a wanted one.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ++counts[text.substr(start, end - start)];
        start = end + 1;
    }
    // kEvents / 2 is 100 lines for each alternating status, since i % 2 splits a thread's 200
    // events evenly between _a and _b.
    const std::map<std::string, int> expected = {
        {"[alpha_a] " + message, kEvents / 2}, {"[alpha_b] " + message, kEvents / 2},
        {"[beta_a] " + message, kEvents / 2},  {"[beta_b] " + message, kEvents / 2},
        {"[saving_images] " + message, 1},
    };
    EXPECT_EQ(counts, expected);
}

}  // namespace
}  // namespace baydock::cli
