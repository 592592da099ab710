// The real desktop program under Xvfb, driven by WebKitWebDriver through its automation
// mode: its window, the page compiled into it, the bridge and its key, events, the
// shell's own calls, and closing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "main/commands/request_limit.hpp"
#include "support/archive_maker.hpp"
#include "support/desktop_rig.hpp"
#include "support/docker_rig.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"
#include "support/tls.hpp"
#include "shell/x_window.hpp"

extern char** environ;

namespace baydock::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Seeded with a fixed 42, so every run yields the same bytes; each char keeps the low byte of one
// 64-bit draw. Random bytes barely compress, so a gzipped archive of them stays about `size` bytes
// and its slow serving spans many chunks.
std::string random_bytes(size_t size) {
    std::mt19937_64 random(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

class DesktopProgramTest : public testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new Xvfb(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    // Each test starts with both folders that keep_to_own_home points at, and with the stable
    // channel naming 1.4.2, which is what query_releases answers later. The archive body here is
    // only the word "archive", not a tarball, so a build of 1.4.2 would not get far.
    void SetUp() override {
        fs::create_directories(home_ / "home");
        fs::create_directories(home_ / "config");
        server_.put("/latest-stable.txt", "1.4.2\n");
        server_.put("/releases/1.4.2/orvane-bundle-1.4.2.tar.gz", "archive");
    }

    // What every session's program sees: its own HOME, the loopback release server,
    // the docker stand-in first on PATH, and no proxy.
    DesktopOptions options(std::map<std::string, std::string> extra = {}) const {
        DesktopOptions o;
        o.env = docker_.environment();
        keep_to_own_home(o.env, home_ / "home", home_ / "config");
        // The extra entries are copied last, so a caller's SSL_CERT_FILE or GSETTINGS_BACKEND is
        // added, and any key already set above, such as HOME, would be replaced.
        o.env["OV_RELEASE_BASE_URL"] = server_.base_url() + "/";
        for (auto& [k, v] : extra) o.env[k] = v;
        return o;
    }

    // A release archive that arrives in slow pieces, so its download sends several
    // progress events (and holds its build for a while).
    void serve_slow_release(const std::string& version, size_t bytes, size_t chunk, double delay) {
        // The version fills both {0} places: for "1.0.0" this gives
        // /releases/1.0.0/orvane-bundle-1.0.0.tar.gz.
        std::string path = fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version);
        server_.put(path, archive_bytes({file_entry("bundle/filler.bin", random_bytes(bytes))}));
        // The server then sends `chunk` bytes per piece with `delay` seconds between pieces: 96
        // KiB in 16 KiB pieces at 0.15 s is about six pieces and a second, while 256 KiB in 4 KiB
        // pieces at 0.5 s is about 64 pieces and half a minute.
        server_.set(path, {.chunk_size = chunk, .delay_seconds = delay});
    }

    static Xvfb* display_;
    TempDir home_{"bd-home"};
    ReleaseServer server_;
    // Members are built in declaration order, so docker_dir_ must stay above docker_, whose
    // constructor takes its path.
    TempDir docker_dir_{"bd-dk"};
    DockerStandin docker_{docker_dir_.path()};
};

// The suite's display, set by SetUpTestSuite; null outside a running suite.
Xvfb* DesktopProgramTest::display_ = nullptr;

TEST_F(DesktopProgramTest, ShowsOneWindowWithThePageCompiledIntoTheProgram) {
    // A copy of the program, away from the source tree, and the page folder's path is
    // nowhere in it: the page can only come from the program itself.
    TempDir bin("bd-bin");
    fs::copy_file(BAYDOCK_DESKTOP_PROGRAM, bin / "ov-baydock");
    // Reads the copied binary as bytes and looks for the page folder's path in it; finding it
    // would mean the program could still load the page from disk.
    EXPECT_EQ(read_text(bin / "ov-baydock").find(fs::path(BAYDOCK_PAGE_DIR).string()), std::string::npos);
    DesktopOptions o = options();
    o.program = bin / "ov-baydock";
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready()) << "the page never set its ready mark";

    // Looks at the X server itself rather than WebDriver, so a second, hidden-from-the-driver
    // window would also count.
    auto windows = mapped_windows_named(display_->display(), "Orvane Baydock");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].width, 800);
    EXPECT_EQ(windows[0].height, 600);
    EXPECT_EQ(session.command("GET", "/title"), "Orvane Baydock");
    // The page is served from the program's own ovapp scheme, not from a file or http URL.
    EXPECT_EQ(session.command("GET", "/url"), "ovapp://localhost/index.html");
    EXPECT_EQ(session.command("GET", "/window/handles").size(), 1u);

    std::string png = session.screenshot_png();
    // The width and height read below sit at bytes 16 to 23, so at least 24 bytes are needed
    // before indexing.
    ASSERT_GT(png.size(), 24u);
    // A PNG starts with an 8-byte signature whose bytes 1 to 3 spell "PNG"; byte 0 is not a
    // letter, hence substr(1, 3).
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Joins four bytes most significant first; each char goes through uint8_t so a byte above 127
    // does not sign-extend into the high bits.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // After the signature comes the IHDR chunk: 4 bytes of length and 4 of type, so width is the
    // big-endian word at 8 + 8 = 16 and height the one at 20; the screenshot must match the 800 by
    // 600 window.
    EXPECT_EQ(be32(16), 800u);
    EXPECT_EQ(be32(20), 600u);
    // What a person sees, for the README.
    EXPECT_TRUE(save_window_png(display_->display(), windows[0].id, fs::path(BAYDOCK_BINARY_DIR) / "desktop-window.png"));

    // Every response carries the policy; paths the page lacks are 404.
    json fetched = session.execute_async(R"(
        const script = new URL(document.querySelector("script[src]").src).pathname;
        Promise.all(["/", script, "/assets/nope.js"].map((p) => fetch(p).then(
            (r) => [r.status, r.headers.get("content-type"), r.headers.get("content-security-policy")])))
          .then(done, (e) => done(String(e)));)");
    // Each row is [status, content-type, content-security-policy] for, in order, the root, the
    // page's own script as named by its first script tag, and an asset the page does not have.
    ASSERT_TRUE(fetched.is_array()) << fetched.dump();
    EXPECT_EQ(fetched[0][0], 200);
    EXPECT_EQ(fetched[0][1], "text/html; charset=utf-8");
    EXPECT_EQ(fetched[1][1], "text/javascript; charset=utf-8");
    EXPECT_EQ(fetched[2][0], 404);
    // The policy check runs over all three rows, so the 404 answer must carry the header too.
    for (const auto& row : fetched) {
        std::string csp = row[2].get<std::string>();
        EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src ovapp://localhost;")) << csp;
    }
    // A connection anywhere else is refused by the policy.
    json elsewhere = session.execute_async(
        fmt::format("fetch('{}/latest-stable.txt').then(() => done('fetched'), () => done('refused'));", server_.base_url()));
    // The fetch to the loopback release server rejects, so the page's script reports "refused"
    // instead of "fetched".
    EXPECT_EQ(elsewhere, "refused");
}

TEST_F(DesktopProgramTest, AnswersCommandsOnlyWithTheRunsKey) {
    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());

    EXPECT_EQ(session.invoke("greet", {{"name", "Ada"}}),
              (json{{"ok", "Hello, Ada! You've been greeted from the program!"}}));
    // Command names are matched exactly: a capitalised name is unknown.
    EXPECT_EQ(session.invoke("Greet", {{"name", "Ada"}}), (json{{"err", "command Greet not found"}}));
    // Calling greet with no arguments names both the missing key and the command in the error.
    EXPECT_EQ(session.invoke("greet"),
              (json{{"err", "invalid args `name` for command `greet`: command greet missing required key name"}}));
    EXPECT_EQ(session.invoke("query_releases", {{"channel", "stable"}}), (json{{"ok", json::array({"1.4.2"})}}));

    // The same call to chunk_file, through the message handler without the key, with
    // another key, then through the bridge: only the last one reaches the command.
    TempDir work("bd-chunk");
    // 3000 bytes cut into 1024-byte parts gives three parts, 1024, 1024 and 952 bytes, which is
    // the count checked after the bridge call.
    write_text(work / "file.bin", std::string(3000, 'x'));
    fs::create_directories(work / "parts");
    json args = {{"filePath", (work / "file.bin").string()}, {"chunkSizeBytes", 1024}, {"outputDir", (work / "parts").string()}};
    // Three ways to lack the run's key: no key field at all, a key-shaped string that is not this
    // run's, and a number.
    for (json key : {json(nullptr), json("0123456789abcdef0123456789abcdef"), json(42)}) {
        SCOPED_TRACE(key.dump());
        json request = {{"id", 1}, {"command", "chunk_file"}, {"args", args}};
        if (!key.is_null()) request["key"] = key;
        // Posting straight to the WebKit message handler skips window.__ov, which is what adds the
        // run's key; arguments[0] is the request built above.
        json reply = session.execute_async(
            "window.webkit.messageHandlers.ov.postMessage(arguments[0]).then(done, (e) => done('threw ' + e));",
            json::array({request}));
        EXPECT_EQ(reply, (json{{"err", "call refused: it does not carry this run's invoke key"}}));
    }
    // The parts folder is still empty, so none of the refused calls reached chunk_file.
    EXPECT_TRUE(fs::is_empty(work / "parts"));
    json chunked = session.invoke("chunk_file", args);
    ASSERT_TRUE(chunked.contains("ok")) << chunked.dump();
    EXPECT_EQ(chunked["ok"].size(), 3u);

    // Page script that replaces postMessage on the handler's prototype and on the
    // handler, and Function.prototype.call, sees its own probe but none of the
    // bridge's requests, while the bridge's calls still go through.
    json stolen = session.execute_async(R"(
        const seen = [];
        const note = (value) => { try { seen.push(JSON.stringify(value)); } catch (e) { seen.push(String(e)); } };
        const handler = window.webkit.messageHandlers.ov;
        const proto = Object.getPrototypeOf(handler);
        const original = proto.postMessage;
        const call = Function.prototype.call;
        const spy = function (message) { note(message); return Reflect.apply(original, this, [message]); };
        proto.postMessage = spy;
        Object.defineProperty(handler, "postMessage", {value: spy, configurable: true, writable: true});
        // Function.prototype.call is replaced only while the bridge posts (the driver's
        // own script needs the real one): the post runs in the first microtask.
        Function.prototype.call = function (...a) { note(a.slice(1)); return Reflect.apply(this, a[0], a.slice(1)); };
        handler.postMessage({probe: 1}).catch(() => {});
        const answer = window.__ov.invoke("greet", {name: "Eve"});
        Promise.resolve().then(() => Promise.resolve()).then(() => {
          Function.prototype.call = call;
          proto.postMessage = original;
          delete handler.postMessage;
        });
        answer.then((v) => done({answer: v, seen}), (e) => done({error: String(e), seen}));)");
    // The bridge's own greet still answered while postMessage and Function.prototype.call were
    // replaced.
    EXPECT_EQ(stolen.value("answer", ""), "Hello, Eve! You've been greeted from the program!") << stolen.dump();
    ASSERT_TRUE(stolen["seen"].is_array());
    // Finding the probe shows the spies were in place and recording when the bridge posted.
    EXPECT_NE(stolen["seen"].dump().find("probe"), std::string::npos) << "the spy never ran: " << stolen.dump();
    // No recorded message holds "key" or "Eve", so the bridge's request, which carries both, never
    // passed through the replaced functions.
    for (const auto& entry : stolen["seen"]) {
        EXPECT_EQ(entry.get<std::string>().find("key"), std::string::npos) << entry;
        EXPECT_EQ(entry.get<std::string>().find("Eve"), std::string::npos) << entry;
    }

    // Arguments nested past what the program reads are refused in the page, before they
    // could end its web process or go unanswered; the page stays usable.
    for (int depth : {65, 50000}) {
        SCOPED_TRACE(depth);
        // The loop wraps the starting {} depth - 1 times, so the object is `depth` levels deep: 65
        // is one past the limit and 50000 far past it.
        json deep = session.execute_async(R"(
            let args = {};
            for (let i = 1; i < arguments[0]; ++i) args = {a: args};
            window.__ov.invoke("greet", args).then((v) => done({ok: v}), (e) => done({err: e}));)",
                                          json::array({depth}));
        // Both depths give the same refusal, and the page answers the next call, so nothing ended
        // its web process.
        EXPECT_EQ(deep, (json{{"err", "the arguments of greet are nested deeper than 64 levels"}}));
    }
    // Here the starting object is wrapped 63 times, 64 levels in all, each holding name "Ada" so
    // greet finds its argument at the top; this is the deepest call still accepted.
    json at_limit = session.execute_async(R"(
        let args = {name: "Ada"};
        for (let i = 1; i < 64; ++i) args = {name: "Ada", a: args};
        window.__ov.invoke("greet", args).then((v) => done({ok: v}), (e) => done({err: e}));)");
    EXPECT_EQ(at_limit, (json{{"ok", "Hello, Ada! You've been greeted from the program!"}}));

    // What JSON cannot hold is refused in the page at once, naming where it stands: WebKit
    // would leave a function, a Symbol or a DOM node unanswered, drop a BigInt and break
    // on a lone surrogate.
    json refusals = session.execute_async(R"(
        const cycle = {name: "Ada", inner: {}};
        cycle.inner.back = cycle;
        const rows = [{name: () => 1}, {name: Symbol("Ada")}, {name: document.body}, {name: 1n}, {name: "Ada \ud800"}, cycle];
        Promise.all(rows.map((args) => window.__ov.invoke("greet", args).then((v) => "answered " + v, (e) => String(e))))
          .then(done);)");
    const std::string cannot = "the arguments of greet cannot be sent: ";
    // The refusals come in the same order as the rows: function, Symbol, DOM node, BigInt, lone
    // surrogate, and the cycle, which is named by the path inner.back where it closes.
    EXPECT_EQ(refusals, json::array({cannot + "`name` is a function, which JSON cannot hold",
                                     cannot + "`name` is a Symbol, which JSON cannot hold",
                                     cannot + "`name` is an object of type HTMLBodyElement, not plain data",
                                     cannot + "`name` is a BigInt, which JSON cannot hold",
                                     cannot + "`name` holds a lone surrogate, which is not text",
                                     cannot + "`inner.back` refers back to an object that holds it (a cycle), which JSON "
                                              "cannot hold"}));

    // A request beyond the limit is refused before it is read.
    json big = session.execute_async(R"(
        window.__ov.invoke("greet", {name: "a".repeat(1 << 20)}).then((v) => done({ok: v}), (e) => done({err: e}));)");
    // A name of 1 << 20 = 1,048,576 characters fills 1 MiB by itself, so the request around it is
    // over the limit.
    std::string refusal = big.value("err", "");
    EXPECT_TRUE(refusal.starts_with("request of ")) << big.dump();
    // The middle of the refusal is left unchecked; its end must quote kMaxRequestBytes with its
    // "(1 MiB)" reading.
    EXPECT_TRUE(refusal.ends_with(fmt::format("refused: the limit is {} bytes (1 MiB)", commands::kMaxRequestBytes)));
}

TEST_F(DesktopProgramTest, DeliversProgressEventsOnlyWhileThePageListens) {
    serve_slow_release("1.0.0", 96 * 1024, 16 * 1024, 0.15);
    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());
    // The listener is registered, and its unlisten function kept, before the build starts, so the
    // first progress events are not missed; done(true) only after listen resolves.
    ASSERT_EQ(session.execute_async(R"(
        window.__events = [];
        window.__ov.listen("download-progress", (e) => window.__events.push(e))
          .then((unlisten) => { window.__unlisten = unlisten; done(true); }, (e) => done(String(e)));)"),
              true);

    TempDir staging("bd-stage");
    json first = session.invoke("download_bundle", {{"version", "1.0.0"}, {"stagingDir", (staging / "a").string()},
                                                    {"profiles", json::array()}});
    // The archive holds only filler, so the build may fail; what counts is that it answered and
    // sent events while it ran.
    ASSERT_TRUE(first.contains("ok") || first.contains("err")) << first.dump();
    json events = session.execute("return window.__events;");
    // Six or so slow pieces give several events; three is the fewest accepted.
    ASSERT_GE(events.size(), 3u) << first.dump();
    bool downloading = false;
    for (const auto& e : events) {
        EXPECT_EQ(e["event"], "download-progress");
        EXPECT_EQ(e["windowLabel"], "main");
        ASSERT_TRUE(e["payload"].is_object()) << e.dump();
        std::vector<std::string> keys;
        for (const auto& [k, v] : e["payload"].items()) keys.push_back(k);
        // Every payload has exactly seven keys, whatever its status.
        EXPECT_EQ(keys.size(), 7u);
        EXPECT_TRUE(e["payload"]["message"].is_string());
        if (e["payload"]["status"] == "downloading") downloading = true;
    }
    EXPECT_TRUE(downloading) << events.dump();

    // After unlisten the buffer is cleared, so any event from the second build would show up as a
    // non-empty array.
    session.execute("window.__unlisten(); window.__events = []; return null;");
    json second = session.invoke("download_bundle", {{"version", "1.0.0"}, {"stagingDir", (staging / "b").string()},
                                                     {"profiles", json::array()}});
    ASSERT_TRUE(second.contains("ok") || second.contains("err")) << second.dump();
    EXPECT_EQ(session.execute("return window.__events;"), json::array());
    // The release server did receive archive requests, so the quiet buffer is not from a download
    // that never ran.
    EXPECT_FALSE(server_.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").empty());
}

TEST_F(DesktopProgramTest, KeepsTwoBuildsAnUploadAndAQueryMoving) {
    // Each build holds a worker thread until its slow download ends, and the upload
    // holds one while it waits for an SSH server that never speaks.
    serve_slow_release("2.0.0", 256 * 1024, 4 * 1024, 0.5);
    // A loopback socket bound to port 0 gets a free port from the kernel; it listens but never
    // accepts or writes, so the kernel completes the upload's connection while no SSH banner ever
    // arrives.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname above filled addr with the port the kernel picked, in network order.
    uint16_t silent_port = ntohs(addr.sin_port);

    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());
    TempDir staging("bd-stage");
    write_text(staging / "upload.bin", "payload");
    // Two builds of the slow 2.0.0 release into separate folders, and an upload to the silent
    // port.
    json calls = json::array({
        json::array({"download_bundle", {{"version", "2.0.0"}, {"stagingDir", (staging / "one").string()}, {"profiles", json::array()}}}),
        json::array({"download_bundle", {{"version", "2.0.0"}, {"stagingDir", (staging / "two").string()}, {"profiles", json::array()}}}),
        json::array({"sftp_upload", {{"host", "127.0.0.1"}, {"port", silent_port}, {"username", "ada"}, {"password", "secret"},
                                     {"localPath", (staging / "upload.bin").string()}, {"remoteDir", "/"}}}),
    });
    // All three calls are started without being awaited; each answer lands in __answers under
    // command:stagingDir, for example "download_bundle:<staging>/one", and the upload's under
    // "sftp_upload:".
    session.execute(R"(
        window.__answers = {};
        for (const [command, args] of arguments[0]) {
          const name = command + ":" + (args.stagingDir || "");
          window.__ov.invoke(command, args).then((v) => { window.__answers[name] = {ok: v}; },
                                                 (e) => { window.__answers[name] = {err: e}; });
        }
        return null;)",
                    json::array({calls}));
    // Two archive requests mean both builds are downloading; from here their 256 KiB at 4 KiB per
    // half second keeps them busy for about half a minute.
    ASSERT_TRUE(wait_until([&] { return server_.requests_for("/releases/2.0.0/orvane-bundle-2.0.0.tar.gz").size() >= 2; }, 20s));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.invoke("query_releases", {{"channel", "stable"}}), (json{{"ok", json::array({"1.4.2"})}}));
    // The query must come back within 10 s although three long calls are in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // ... and it answered while the builds and the upload were still running.
    EXPECT_EQ(session.execute("return window.__answers;"), json::object());
    ::close(silent);
}

TEST_F(DesktopProgramTest, AnswersTheShellsOwnCalls) {
    fs::create_directories(home_ / "config");
    // The user-dirs file names the download folder through $HOME, which must expand to the
    // session's HOME, giving home/Fetched.
    write_text(home_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    TestCertificates certs;
    // The update server speaks TLS with a certificate from certs; SSL_CERT_FILE below points the
    // program at their authority.
    ReleaseServer updates(&certs);
    // Both platforms point at /missing with signature "none", so an offer can be shown but no
    // install can complete.
    updates.put("/baydock-update.json",
                json{{"version", "0.2.0"},
                     {"notes", "Faster ISO mastering"},
                     {"pub_date", "2025-06-01T12:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", updates.url("/missing")}, {"signature", "none"}}},
                                    {"linux-aarch64", {{"url", updates.url("/missing")}, {"signature", "none"}}}}}}
                    .dump());
    DesktopOptions o = options({{"SSL_CERT_FILE", certs.ca_file().string()}});
    // An argument the relaunch event echoes: event payloads must arrive as the values
    // they are, whatever characters they hold.
    const std::string tricky = "--note=a \"quote\", a\nline, a \\ and `${x}` </script>\u2028'";
    // The tricky text is passed as a plain extra argument after the update endpoint.
    o.args = {"--update-endpoint", updates.url("/baydock-update.json"), tricky};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready());

    EXPECT_EQ(session.invoke("shell.path.downloadDir"), (json{{"ok", (home_ / "home" / "Fetched").string()}}));
    EXPECT_EQ(session.execute_async("window.__ov.path.join('/data', 'orvane-build').then(done, done);"),
              "/data/orvane-build");

    // The dialog, answered through the automation seam.
    session.invoke("shell.test.answerDialog", {{"answer", "/srv/media/release.iso"}});
    // Two answers are queued and taken in order: the first dialog.open gets the path, the second
    // gets null, as a cancelled dialog would.
    session.invoke("shell.test.answerDialog", {{"answer", nullptr}});
    const char* open = R"(
        window.__ov.dialog.open({directory: false, title: "Choose the ISO", filters: [{name: "ISO", extensions: ["iso"]}]})
          .then((v) => done({ok: v}), (e) => done({err: e}));)";
    EXPECT_EQ(session.execute_async(open), (json{{"ok", "/srv/media/release.iso"}}));
    EXPECT_EQ(session.execute_async(open), (json{{"ok", nullptr}}));
    // A string where a boolean is needed is refused by argument parsing, with the serde-style type
    // message.
    EXPECT_EQ(session.invoke("shell.dialog.open", {{"directory", "yes"}}).value("err", ""),
              "invalid args `directory` for command `shell.dialog.open`: invalid type: string, expected a boolean");

    // The updater: the offer the page shows, then an install that cannot complete.
    EXPECT_EQ(session.execute_async("window.__ov.updater.check().then((v) => done({ok: v}), (e) => done({err: e}));"),
              (json{{"ok", {{"version", "0.2.0"}, {"body", "Faster ISO mastering"}, {"date", "2025-06-01T12:00:00Z"}}}}));
    // The update-status listener is in place before install starts, so its ERROR event is caught.
    session.execute_async(R"(
        window.__status = [];
        window.__ov.listen("update-status", (e) => window.__status.push(e.payload)).then(() => done(null));)");
    json installed = session.execute_async("window.__ov.updater.install().then((v) => done({ok: v}), (e) => done({err: e}));");
    ASSERT_TRUE(installed.contains("err")) << installed.dump();
    ASSERT_TRUE(wait_until([&] { return !session.execute("return window.__status;").empty(); }, 10s));
    json status = session.execute("return window.__status;");
    EXPECT_EQ(status.back()["status"], "ERROR");
    // The last status carries the same error text the install promise rejected with.
    EXPECT_EQ(status.back()["error"], installed["err"]);

    // Relaunch in automation mode tells instead of restarting.
    session.execute_async(R"(
        window.__relaunch = null;
        window.__ov.listen("shell-relaunch", (e) => { window.__relaunch = e.payload; }).then(() => done(null));)");
    EXPECT_EQ(session.execute_async("window.__ov.app.relaunch().then((v) => done({ok: v ?? null}), (e) => done({err: e}));"),
              (json{{"ok", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return !session.execute("return window.__relaunch;").is_null(); }, 10s));
    // The echoed arguments start with --automation, which o.args never held, followed by the given
    // arguments in order with the tricky one unchanged.
    EXPECT_EQ(session.execute("return window.__relaunch;"),
              (json{{"args", {"--automation", "--update-endpoint", updates.url("/baydock-update.json"), tricky}}}));
}

TEST_F(DesktopProgramTest, OpensTheNativeFileDialogsForReal) {
    TempDir media("bd-media");
    write_text(media / "release.iso", "iso");
    write_text(media / "release-notes.txt", "notes");
    fs::create_directories(media / "parts");
    // GTK opens its chooser in Recent, where a typed folder is not taken: in the test's
    // own settings it starts in the working folder instead, as many desktops set it.
    write_text(home_ / "config" / "glib-2.0" / "settings" / "keyfile",
               "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
    // With the keyfile backend GLib reads settings from glib-2.0/settings/keyfile under the config
    // folder, where the startup-mode line above was written.
    DesktopSession session(*display_, options({{"GSETTINGS_BACKEND", "keyfile"}}));
    ASSERT_TRUE(session.wait_ready());
    // The X display name, used by xdotool and XOpenDisplay.
    const std::string& display = display_->display();

    // Opens the dialog without waiting for it: execute returns at once and the outcome lands in
    // __picked, since a synchronous wait would block while the dialog is up.
    auto open = [&](const json& dialog) {
        session.execute(R"(
            window.__picked = null;
            window.__ov.dialog.open(arguments[0]).then((v) => { window.__picked = {ok: v}; },
                                                       (e) => { window.__picked = {err: e}; });
            return null;)",
                        json::array({dialog}));
    };
    // Polls __picked for up to 20 s; still null after that means the dialog never answered.
    auto picked = [&] {
        json value = nullptr;
        wait_until([&] { return !(value = session.execute("return window.__picked;")).is_null(); }, 20s);
        return value;
    };
    // The dialog's X window, found by its title alone.
    auto find_dialog = [&](const std::string& title) {
        std::string id;
        wait_until([&] { return !(id = xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"})).empty(); },
                   20s);
        // If several windows match, only the first listed id is used.
        return id.substr(0, id.find('\n'));
    };
    // Keys go where the input focus is: on the dialog, as a person's would.
    auto keys = [&](const std::string& window, std::vector<std::string> steps) {
        // --sync waits until focus is really on the dialog before any key is sent.
        xdotool(display, {"windowfocus", "--sync", window});
        for (auto& step : steps) {
            // A "type:" step is typed as text, every other step is sent as a key name such as
            // Return or ctrl+l.
            if (step.starts_with("type:")) {
                xdotool(display, {"type", "--delay", "20", step.substr(5)});
            } else {
                xdotool(display, {"key", "--delay", "50", step});
            }
            // A pause after each step lets GTK update its completion before the next key.
            std::this_thread::sleep_for(300ms);
        }
    };

    const json file_dialog = {{"directory", false}, {"title", "Choose the ISO"},
                              {"filters", json::array({{{"name", "ISO images"}, {"extensions", {"iso"}}}})}};
    open(file_dialog);
    std::string window = find_dialog("Choose the ISO");
    ASSERT_FALSE(window.empty()) << "no dialog window appeared";
    EXPECT_EQ(xdotool(display, {"getwindowname", window}), "Choose the ISO");
    // The filter: of release.iso and release-notes.txt, the typed "release" completes to
    // the one file that "ISO images" lets through.
    keys(window, {"ctrl+l", "type:" + (media / "release").string()});
    // The completion needs time to settle on release.iso before the picture and Return.
    std::this_thread::sleep_for(1s);
    // What a person sees (the dialog reaches past the screen, so the whole screen).
    if (Display* x = XOpenDisplay(display.c_str())) {
        // The root window's id as a decimal string, the form save_window_png takes for a window
        // here.
        std::string root = std::to_string(DefaultRootWindow(x));
        XCloseDisplay(x);
        save_window_png(display, root, fs::path(BAYDOCK_BINARY_DIR) / "desktop-file-dialog.png");
    }
    // Return takes the completed name, release.iso, the only file the filter shows.
    keys(window, {"Return"});
    EXPECT_EQ(picked(), (json{{"ok", (media / "release.iso").string()}}));

    open(file_dialog);
    window = find_dialog("Choose the ISO");
    ASSERT_FALSE(window.empty());
    keys(window, {"Escape"});
    // Escape cancels, and a cancelled dialog resolves with null rather than rejecting.
    EXPECT_EQ(picked(), (json{{"ok", nullptr}}));

    const json folder_dialog = {{"directory", true}, {"title", "Choose the output folder"}};
    open(folder_dialog);
    window = find_dialog("Choose the output folder");
    ASSERT_FALSE(window.empty());
    // The completion offers the folder's "/" selected; taking it away names the folder.
    keys(window, {"ctrl+l", "type:" + (media / "parts").string(), "Delete"});
    keys(window, {"Return"});
    EXPECT_EQ(picked(), (json{{"ok", (media / "parts").string()}}));

    open(folder_dialog);
    window = find_dialog("Choose the output folder");
    ASSERT_FALSE(window.empty());
    keys(window, {"Escape"});
    EXPECT_EQ(picked(), (json{{"ok", nullptr}}));
}

TEST_F(DesktopProgramTest, FindsTheDownloadFolderWithoutUserDirs) {
    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());
    // With no user-dirs file the download folder falls back to Downloads under HOME.
    EXPECT_EQ(session.invoke("shell.path.downloadDir"), (json{{"ok", (home_ / "home" / "Downloads").string()}}));
    // Unknown names in the shell.test group get the same not-found answer as any command.
    EXPECT_EQ(session.invoke("shell.test.nothing"), (json{{"err", "command shell.test.nothing not found"}}));
}

TEST_F(DesktopProgramTest, NeverLeavesThePageNorOpensAnotherWindow) {
    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());
    // The marker lives only in this document; a reload or navigation would lose it.
    session.execute("document.body.dataset.marker = 'still here'; return null;");
    // A local file, the loopback server and about:blank: each navigation must leave both the URL
    // and the marker unchanged.
    for (const std::string& target : std::vector<std::string>{"file:///etc/hostname", server_.url("/latest-stable.txt"), "about:blank"}) {
        SCOPED_TRACE(target);
        session.execute("location.href = arguments[0]; return null;", json::array({target}));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(session.execute("return [location.href, document.body.dataset.marker];"),
                  json::array({"ovapp://localhost/index.html", "still here"}));
    }
    // window.open returns null, and below neither WebDriver nor X shows a second window.
    EXPECT_EQ(session.execute("return window.open('ovapp://localhost/index.html') === null;"), true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(session.command("GET", "/window/handles").size(), 1u);
    EXPECT_EQ(mapped_windows_named(display_->display(), "Orvane Baydock").size(), 1u);
}

TEST_F(DesktopProgramTest, ReloadsThePageWhenItsWebProcessEnds) {
    // Started without a driver: WebDriver ends its session when the page crashes. The
    // page checks for updates each time it starts, which shows it came up again, and in
    // automation mode its console goes to the program's standard output (WebKit keeps
    // an ephemeral store's console quiet, hence the data folder).
    TestCertificates certs;
    ReleaseServer updates(&certs);
    updates.put("/baydock-update.json", R"({"version":"0.1.8","platforms":{}})");
    // No DesktopSession starts this program, so the display and GTK settings a session would give
    // it are added by hand to the usual environment.
    auto env = options({{"SSL_CERT_FILE", certs.ca_file().string()}}).env;
    env["DISPLAY"] = display_->display();
    env["NO_AT_BRIDGE"] = "1";
    env["GDK_BACKEND"] = "x11";
    TempDir dir("bd-crash");
    // The data folder makes the store persistent, so the page's console reaches out.txt, as the
    // note above explains.
    BackgroundProcess program({BAYDOCK_DESKTOP_PROGRAM, "--automation", "--data-dir", (dir / "data").string(),
                               "--update-endpoint", updates.url("/baydock-update.json")},
                              dir / "out.txt", env);
    // Linux keeps only the first 15 characters of a process name, so WebKitWebProcess shows as
    // "WebKitWebProces".
    auto web_processes = [&] {
        std::vector<pid_t> web;
        for (pid_t pid : child_pids(program.pid()))
            if (process_name(pid) == "WebKitWebProces") web.push_back(pid);
        return web;
    };
    // One update request means the page has started once and its web process is up.
    ASSERT_TRUE(wait_until([&] { return updates.requests_for("/baydock-update.json").size() == 1; }, 30s))
        << program.log();
    auto first = web_processes();
    ASSERT_EQ(first.size(), 1u);
    // SIGKILL ends the web process at once, as a crash would.
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);

    // A second update request shows the page started again in a new web process.
    EXPECT_TRUE(wait_until([&] { return updates.requests_for("/baydock-update.json").size() == 2; }, 30s))
        << program.log();
    auto second = web_processes();
    ASSERT_EQ(second.size(), 1u);
    // The web process running now is a new one, not the one that was killed.
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(wait_until(
        [&] {
            return program.log().find("[shell] The page's web process ended (it crashed); the page was reloaded.") !=
                   std::string::npos;
        },
        10s))
        << program.log();
    EXPECT_EQ(mapped_windows_named(display_->display(), "Orvane Baydock").size(), 1u);
}

// A minisign key pair without a password, made with Debian's minisign.
struct UpdateKeys {
    // The secret key file minisign writes, used to sign the update.
    fs::path secret;
    // The whole public key file in one base64 line, as passed to --update-key.
    std::string public_base64;
};

UpdateKeys make_update_keys(const fs::path& dir) {
    UpdateKeys keys{dir / "update.key", ""};
    // -G makes a key pair and -W leaves the secret key without a password, so no prompt can block
    // the run.
    auto made = common::run_process(
        {.argv = {"minisign", "-G", "-W", "-p", (dir / "update.pub").string(), "-s", keys.secret.string()}});
    if (!made || !made->status.success()) throw std::runtime_error("minisign -G failed");
    // -A keeps the base64 on one line, which stdout_bytes then holds whole.
    auto base64 = common::run_process({.argv = {"openssl", "base64", "-A", "-in", (dir / "update.pub").string()}});
    if (!base64 || !base64->status.success()) throw std::runtime_error("openssl base64 failed");
    keys.public_base64 = base64->stdout_bytes;
    return keys;
}

TEST_F(DesktopProgramTest, ClosingTheWindowMidUpdateLeavesTheProgramAndNoUpdateFile) {
    TempDir keys_dir("bd-ukeys");
    UpdateKeys keys = make_update_keys(keys_dir.path());
    TestCertificates certs;
    ReleaseServer updates(&certs);
    // Over 4096 bytes sent at one byte per half second takes more than half an hour, so the
    // download is surely running when the window closes.
    const std::string next = "#!/bin/sh\necho the next build\n" + std::string(4096, '#') + "\n";
    write_text(keys_dir / "ov-baydock-0.2.0", next);
    // minisign -S writes its signature beside the file as ov-baydock-0.2.0.minisig, read into the
    // manifest below.
    auto signed_ = common::run_process({.argv = {"minisign", "-S", "-s", keys.secret.string(), "-m",
                                                 (keys_dir / "ov-baydock-0.2.0").string()}});
    ASSERT_TRUE(signed_ && signed_->status.success());
    updates.put("/ov-baydock-0.2.0", next);
    // A byte every half second: the download is still running when the window closes.
    updates.set("/ov-baydock-0.2.0", {.chunk_size = 1, .delay_seconds = 0.5});
    updates.put("/baydock-update.json",
                json{{"version", "0.2.0"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", updates.url("/ov-baydock-0.2.0")},
                                         {"signature", read_text(keys_dir / "ov-baydock-0.2.0.minisig")}}},
                       {"linux-aarch64", {{"url", updates.url("/ov-baydock-0.2.0")},
                                          {"signature", read_text(keys_dir / "ov-baydock-0.2.0.minisig")}}}}}}
                    .dump());

    TempDir bin("bd-ubin");
    fs::copy_file(BAYDOCK_DESKTOP_PROGRAM, bin / "ov-baydock");
    // The copied program's bytes before the update, to show that closing left it untouched.
    const std::string original = read_text(bin / "ov-baydock");
    DesktopOptions o = options({{"SSL_CERT_FILE", certs.ca_file().string()}});
    o.program = bin / "ov-baydock";
    o.args = {"--update-endpoint", updates.url("/baydock-update.json"), "--update-key", keys.public_base64};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready());
    session.execute("window.__ov.updater.install().catch(() => {}); return null;");
    // Every name in the program's folder other than the program itself: files the update leaves
    // beside it.
    auto update_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bin.path()))
            if (entry.path().filename() != "ov-baydock") names.push_back(entry.path().filename().string());
        return names;
    };
    // A file appears beside the program once the download has started writing.
    ASSERT_TRUE(wait_until([&] { return !update_files().empty(); }, 20s));
    EXPECT_TRUE(update_files()[0].starts_with(".ov-baydock.update-")) << update_files()[0];

    session.command("DELETE", "/window");
    ASSERT_TRUE(wait_until([&] { return !session.program_running(); }, 10s));
    // After the window closes the half-downloaded file is gone and the program is the same as
    // before.
    EXPECT_EQ(update_files(), std::vector<std::string>{});
    EXPECT_EQ(read_text(bin / "ov-baydock"), original);
}

// The threads of a process, by id.
std::set<std::string> thread_ids(pid_t pid) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
        ids.insert(entry.path().filename().string());
    return ids;
}

TEST_F(DesktopProgramTest, RelaunchStartsTheSameProgramAnewInItsPlace) {
    TestCertificates certs;
    ReleaseServer updates(&certs);
    updates.put("/baydock-update.json", R"({"version":"0.1.8","platforms":{}})");
    DesktopOptions o = options({{"SSL_CERT_FILE", certs.ca_file().string()}});
    o.args = {"--update-endpoint", updates.url("/baydock-update.json"), "--real-relaunch"};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready());
    // The page checks for updates as it starts: one request per start.
    ASSERT_TRUE(wait_until([&] { return updates.requests_for("/baydock-update.json").size() == 1; }, 20s));
    const pid_t pid = session.program_pid();
    const std::string cmdline = read_text(fmt::format("/proc/{}/cmdline", pid));
    const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid));
    const std::vector<pid_t> old_children = child_pids(pid);
    std::set<std::string> old_threads = thread_ids(pid);
    // The main thread's id equals the pid, which survives an exec in place, so it is left out of
    // the threads that must not survive.
    old_threads.erase(std::to_string(pid));
    // The exec ends the script's own run: the driver may answer with an error.
    try {
        session.execute("window.__ov.app.relaunch(); return null;");
    } catch (const std::exception&) {
    }

    // The page of the new run comes up and checks for updates again.
    ASSERT_TRUE(wait_until([&] { return updates.requests_for("/baydock-update.json").size() == 2; }, 30s));
    EXPECT_EQ(mapped_windows_named(display_->display(), "Orvane Baydock").size(), 1u);
    // Same pid, same command line and same executable: the new run replaced the old one in its own
    // process.
    EXPECT_EQ(read_text(fmt::format("/proc/{}/cmdline", pid)), cmdline);
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", pid)), exe);
    for (const auto& id : thread_ids(pid)) EXPECT_FALSE(old_threads.contains(id)) << "thread " << id << " survived";
    // The old run's helper processes ended and were reaped: not even zombies remain.
    ASSERT_FALSE(old_children.empty());
    for (pid_t child : old_children)
        EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", child)); }, 10s))
            << "process " << child << " (" << process_name(child) << ") of the old run is still there";
}

TEST_F(DesktopProgramTest, ClosingTheWindowThroughWebDriverEndsTheProgram) {
    DesktopSession session(*display_, options());
    ASSERT_TRUE(session.wait_ready());
    ASSERT_TRUE(session.program_running());
    session.command("DELETE", "/window");
    EXPECT_TRUE(wait_until([&] { return !session.program_running(); }, 10s));
}

TEST_F(DesktopProgramTest, ClosingTheWindowEndsTheProgramWithStatusZero) {
    // Started directly (no driver) to see its exit status.
    std::vector<std::string> env_text = {"DISPLAY=" + display_->display(), "HOME=" + (home_ / "home").string(),
                                         "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    // exec-style arrays end with a null pointer; the pointers point into env_text, which must
    // outlive the spawn.
    envp.push_back(nullptr);
    std::string program = BAYDOCK_DESKTOP_PROGRAM;
    std::vector<char*> argv = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    std::vector<XWindow> windows;
    // Polls until exactly one mapped window with the program's title exists, for up to 20 s.
    bool shown = wait_until([&] { return (windows = mapped_windows_named(display_->display(), "Orvane Baydock")).size() == 1; }, 20s);
    int status = -1;
    bool ended = false;
    if (shown) {
        EXPECT_TRUE(request_window_close(display_->display(), windows[0].id));
        // WNOHANG makes waitpid return at once; it returns the pid only after the program has
        // exited, and status is filled then.
        ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    }
    // If the window never showed or the program did not exit, it is killed and reaped so no
    // process is left before the asserts fail.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(shown);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    // A closed window is a normal exit with status zero, not a signal or an error code.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DesktopProgram, RefusesTestOptionsOutsideAutomation) {
    std::string program = BAYDOCK_DESKTOP_PROGRAM;
    TempDir dir("bd-opt");
    std::string log = (dir / "out.txt").string();
    {
        // A test option without --automation makes the program exit with a message; the inner
        // scope ends the process handle before the log is read.
        BackgroundProcess p({program, "--update-endpoint", "https://127.0.0.1:1/x"}, log, {{"DISPLAY", ":0"}});
        ASSERT_TRUE(wait_until([&] { return !p.running(); }, 10s));
    }
    EXPECT_EQ(read_text(log),
              "ov-baydock: --data-dir, --update-endpoint, --update-key and --real-relaunch are test options and need "
              "--automation\n");
}

TEST(DesktopProgram, ReportsADisplayItCannotOpen) {
    std::string program = BAYDOCK_DESKTOP_PROGRAM;
    TempDir dir("bd-nodisp");
    std::string log = (dir / "out.txt").string();
    {
        // ":none" is no display GTK can open, and GDK_BACKEND=x11 keeps GTK from trying any other
        // backend.
        BackgroundProcess p({program}, log, {{"DISPLAY", ":none"}, {"GDK_BACKEND", "x11"}});
        ASSERT_TRUE(wait_until([&] { return !p.running(); }, 10s));
    }
    EXPECT_EQ(read_text(log), "error while running the application: cannot open the display\n");
}

}  // namespace
}  // namespace baydock::test
