/*
 * Tests for download progress. download_progress_payload turns a common::ProgressEvent into JSON
 * text, and emit_download_progress, or a sink made by download_progress_sink, sends it to pages as
 * a "download-progress" event. A Rig holds a FakeApp window list and FakeWindows that share one
 * delivery log, so a test sees which windows received which payloads, and in what order.
 * FakeWindow answers listens from its listeners set and can be set to refuse or to throw on
 * delivery. FakeApp counts its visits, so a test can tell whether the windows were looked at at
 * all.
 */
#include "main/commands/download_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace baydock::commands {
namespace {

// Defaulted equality lets whole log entries be compared.
struct Delivery {
    std::string window, event, source, payload;
    bool operator==(const Delivery&) const = default;
};

// A window whose page listens as told and records what reaches it; one may refuse.
class FakeWindow final : public Window {
public:
    FakeWindow(std::string label, std::vector<Delivery>* log, std::mutex* log_mutex)
        : label_(std::move(label)), log_(log), log_mutex_(log_mutex) {}
    std::string label() const override { return label_; }
    // A window listens if it has the event with the empty source, meaning any source, or with
    // exactly the given source.
    bool listens(std::string_view event, std::string_view source) const override {
        return listeners.contains({std::string(event), ""}) || listeners.contains({std::string(event), std::string(source)});
    }
    // Checks throwing first, then refusing. Only a delivery that neither throws nor refuses is
    // logged, under the shared log mutex.
    Result<void> deliver(std::string_view event, std::string_view source, std::string_view payload) override {
        if (throws) throw std::runtime_error("web view gone");
        if (refuses) return fail("the page is reloading");
        std::lock_guard lock(*log_mutex_);
        log_->push_back({label_, std::string(event), std::string(source), std::string(payload)});
        return {};
    }

    std::set<std::pair<std::string, std::string>> listeners;  // source "" = any
    bool refuses = false;
    bool throws = false;

private:
    std::string label_;
    std::vector<Delivery>* log_;
    std::mutex* log_mutex_;
};

class FakeApp final : public WindowList {
public:
    // Holds its mutex for the whole visit and counts every visit, including ones that deliver
    // nothing.
    void with_windows(const std::function<void(std::span<const std::shared_ptr<Window>>)>& visit) const override {
        std::lock_guard lock(mutex);
        ++visits;
        visit(windows);
    }
    mutable std::mutex mutex;
    mutable int visits = 0;
    std::vector<std::shared_ptr<Window>> windows;
};

// Windows keep raw pointers to log and log_mutex, so the Rig must outlive every delivery made
// through them.
struct Rig {
    std::vector<Delivery> log;
    std::mutex log_mutex;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();

    // Windows are visited in the order they were opened, which is the order the receivers list
    // reflects.
    std::shared_ptr<FakeWindow> open(const std::string& label) {
        auto w = std::make_shared<FakeWindow>(label, &log, &log_mutex);
        app->windows.push_back(w);
        return w;
    }
    std::vector<std::string> receivers() {
        std::vector<std::string> out;
        for (const auto& d : log) out.push_back(d.window);
        return out;
    }
};

// Fills four fields; eta and the two byte counts keep their zero defaults.
common::ProgressEvent event(double percentage, double speed, std::string status, std::string message) {
    return {.percentage = percentage, .speed_mb = speed, .status = std::move(status), .message = std::move(message)};
}

TEST(DownloadProgress, PayloadKeepsKeyOrderFloatFormAndEscaping) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        common::ProgressEvent event;
        std::string payload;
    };
    // Keys keep a fixed order. Whole doubles keep a ".0", non-finite doubles become null, and u64
    // counts print in full up to 18446744073709551615.
    const Row rows[] = {
        {"live download figures",
         {12.5, 3.25, 40, 1048576, 8388608, "downloading", "Downloading 1.4.2"},
         R"({"percentage":12.5,"speed_mb":3.25,"eta_secs":40,"bytes_downloaded":1048576,"total_bytes":8388608,)"
         R"("status":"downloading","message":"Downloading 1.4.2"})"},
        {"whole floats keep their point", event(100, 0, "completed", "done"),
         R"({"percentage":100.0,"speed_mb":0.0,"eta_secs":0,"bytes_downloaded":0,"total_bytes":0,)"
         R"("status":"completed","message":"done"})"},
        {"NaN and infinity are null", event(inf, nan, "downloading", ""),
         R"({"percentage":null,"speed_mb":null,"eta_secs":0,"bytes_downloaded":0,"total_bytes":0,)"
         R"("status":"downloading","message":""})"},
        {"quotes and line breaks are escaped", event(0, 0, "pulling_images", "say \"hi\"\nnext\ttab"),
         R"({"percentage":0.0,"speed_mb":0.0,"eta_secs":0,"bytes_downloaded":0,"total_bytes":0,)"
         R"("status":"pulling_images","message":"say \"hi\"\nnext\ttab"})"},
        {"largest counts", {0.1, 0.5, UINT64_MAX, UINT64_MAX, UINT64_MAX, "s", "m"},
         R"({"percentage":0.1,"speed_mb":0.5,"eta_secs":18446744073709551615,)"
         R"("bytes_downloaded":18446744073709551615,"total_bytes":18446744073709551615,"status":"s","message":"m"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto payload = download_progress_payload(row.event);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(*payload, row.payload);
    }
}

TEST(DownloadProgress, GoesOnlyToPagesListeningForAnySourceOrForTheCallingWindow) {
    Rig rig;
    auto main = rig.open("main");
    auto any = rig.open("any-source");
    any->listeners.insert({"download-progress", ""});
    auto from_main = rig.open("from-main");
    from_main->listeners.insert({"download-progress", "main"});
    auto from_other = rig.open("from-other");
    from_other->listeners.insert({"download-progress", "other"});
    auto other_event = rig.open("other-event");
    other_event->listeners.insert({"sftp-progress", ""});

    // main has no listener of its own. from-other waits for another source, and other-event
    // listens for another event, so neither gets this one.
    emit_download_progress({main, rig.app}, event(50, 1, "downloading", "half"));
    EXPECT_EQ(rig.receivers(), (std::vector<std::string>{"any-source", "from-main"}));
    ASSERT_FALSE(rig.log.empty());
    // Event name and source reach deliver as JSON string literals, quotes included.
    EXPECT_EQ(rig.log[0].event, R"("download-progress")");
    EXPECT_EQ(rig.log[0].source, R"("main")");
}

TEST(DownloadProgress, WithoutListenersNothingIsSentAndTheCallerGoesOn) {
    Rig rig;
    auto main = rig.open("main");
    // The sink is made before any listener exists, and the listener check happens on each event.
    auto sink = download_progress_sink({main, rig.app});
    common::emit_progress(sink, event(1, 0, "downloading", "x"));
    EXPECT_TRUE(rig.log.empty());
    main->listeners.insert({"download-progress", ""});
    common::emit_progress(sink, event(2, 0, "downloading", "y"));
    main->listeners.clear();
    common::emit_progress(sink, event(3, 0, "downloading", "z"));
    // Only the event sent while a listener existed, "y", was delivered.
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_TRUE(rig.log[0].payload.find(R"("message":"y")") != std::string::npos);
}

TEST(DownloadProgress, AFailedDeliveryDropsTheEventForTheRestAndTheNextEventIsSentAnew) {
    Rig rig;
    auto first = rig.open("first");
    auto refusing = rig.open("refusing");
    auto last = rig.open("last");
    for (auto* w : {first.get(), refusing.get(), last.get()}) w->listeners.insert({"download-progress", ""});

    refusing->refuses = true;
    // The refusal at the second window stops this event, so "last" gets nothing.
    emit_download_progress({first, rig.app}, event(1, 0, "downloading", "a"));
    EXPECT_EQ(rig.receivers(), (std::vector<std::string>{"first"}));

    refusing->refuses = false;
    refusing->throws = true;
    // A throw at the second window is handled the same way as a refusal and does not reach the
    // caller.
    emit_download_progress({first, rig.app}, event(2, 0, "downloading", "b"));  // must not throw
    EXPECT_EQ(rig.receivers(), (std::vector<std::string>{"first", "first"}));

    refusing->throws = false;
    // Once the window recovers, the next event goes to all three windows in order.
    emit_download_progress({first, rig.app}, event(3, 0, "downloading", "c"));
    EXPECT_EQ(rig.receivers(), (std::vector<std::string>{"first", "first", "first", "refusing", "last"}));
}

TEST(DownloadProgress, AnEventWithATextThatIsNotUtf8IsDropped) {
    Rig rig;
    auto main = rig.open("main");
    main->listeners.insert({"download-progress", ""});
    emit_download_progress({main, rig.app}, event(1, 0, "downloading", "bad \xFF byte"));
    EXPECT_TRUE(rig.log.empty());
    // The bad text is caught before the window list is visited at all.
    EXPECT_EQ(rig.app->visits, 0);
}

TEST(DownloadProgress, EventsFromOneThreadArriveInOrderWhileOthersInterleave) {
    Rig rig;
    auto main = rig.open("main");
    main->listeners.insert({"download-progress", ""});
    auto sink = download_progress_sink({main, rig.app});
    std::vector<std::thread> builds;
    for (int b = 0; b < 4; ++b)
        builds.emplace_back([&, b] {
            // Four threads each send 200 events, tagged with the thread in status and with the
            // index in message.
            for (int i = 0; i < 200; ++i) common::emit_progress(sink, event(i, 0, fmt::format("b{}", b), std::to_string(i)));
        });
    for (auto& t : builds) t.join();
    // 4 × 200 = 800 events: none lost, none duplicated.
    ASSERT_EQ(rig.log.size(), 800u);
    for (int b = 0; b < 4; ++b) {
        int next = 0;
        // Picks out each thread's entries from the mixed log and checks that their messages count
        // 0, 1, 2 and so on without a gap.
        for (const auto& d : rig.log) {
            if (d.payload.find(fmt::format(R"("status":"b{}")", b)) != std::string::npos) {
                EXPECT_NE(d.payload.find(fmt::format(R"("message":"{}")", next++)), std::string::npos);
            }
        }
        EXPECT_EQ(next, 200);
    }
}

}  // namespace
}  // namespace baydock::commands
