/*
 * Tests for the command dispatcher, its argument readers and the one-shot Reply, driven in two
 * ways. Some cases run a separate harness process through CommandHarness, send it request lines,
 * and compare the rendered answer text or the harness_error lines it writes. Others call
 * dispatch_command in-process with a CommandContext built on a fresh common::Runtime, and plug in
 * a RecordingResponder that appends each resolve or reject to a shared Recorded and wakes its
 * waiters. A test can then block until an answer arrives and check which thread sent it.
 */
#include "main/commands/dispatcher.hpp"
#include "main/commands/request_limit.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "images/docker_engine.hpp"
#include "main/commands/arguments.hpp"
#include "main/harness/harness_client.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

using test::answer_text;
using test::CommandHarness;
using test::Json;
using namespace std::chrono_literals;

// Records the one answer a call gets, and the thread it came from.
struct Recorded {
    // Guards answers and thread; the responder locks it to record, and tests lock it before
    // reading.
    std::mutex mutex;
    // Notified once per recorded answer, so wait can check the count again.
    std::condition_variable done;
    std::vector<std::string> answers;
    // Thread of the most recent answer; with a single answer, that is the thread that answered the
    // call.
    std::thread::id thread;

    // Counts all answers so far, not new ones. Returns false if fewer than count have arrived
    // after 30 seconds, so a missing answer fails the test instead of hanging it.
    bool wait(size_t count) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, 30s, [&] { return answers.size() >= count; });
    }
};

// Renders answers as "ok " or "err " followed by the raw JSON value. The harness's answer_text
// uses the "ok: " form instead.
class RecordingResponder final : public Responder {
public:
    explicit RecordingResponder(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
    void resolve(std::string json_value) override { record("ok " + json_value); }
    void reject(std::string json_value) override { record("err " + json_value); }

private:
    // Stores the text, the thread and the wake-up under one lock, so a waiter that sees the new
    // count also sees the thread it came from.
    void record(std::string text) {
        std::lock_guard lock(into_->mutex);
        into_->answers.push_back(std::move(text));
        into_->thread = std::this_thread::get_id();
        into_->done.notify_all();
    }
    // Shared with the test, so the record survives after dispatch or Reply has destroyed the
    // responder.
    std::shared_ptr<Recorded> into_;
};

// A parse failure is reported as a non-fatal test failure that carries the parser's message.
common::json::Document parsed(std::string_view text) {
    auto v = common::json::parse(text);
    EXPECT_TRUE(v) << v.error();
    return *v;
}

// Command names match exactly: case and trailing blanks count. Arguments that are not an object
// read as if every key were missing.
TEST(Dispatcher, AnswersGreetAndRefusesNamesOutsideTheTable) {
    CommandHarness harness;
    struct Row {
        const char* name;
        std::string command;
        Json args;
        std::string answer;
    };
    const Row rows[] = {
        {"greeting", "greet", {{"name", "Ada"}}, R"(ok: "Hello, Ada! You've been greeted from the program!")"},
        {"empty name", "greet", {{"name", ""}}, R"(ok: "Hello, ! You've been greeted from the program!")"},
        {"extra keys are ignored", "greet", {{"name", "Ada"}, {"title", 5}},
         R"(ok: "Hello, Ada! You've been greeted from the program!")"},
        {"upper-case G", "Greet", {{"name", "Ada"}}, "err: command Greet not found"},
        {"blank after the name", "greet ", {{"name", "Ada"}}, "err: command greet  not found"},
        {"a command of no table", "rm_rf", Json::object(), "err: command rm_rf not found"},
        {"name missing", "greet", Json::object(),
         "err: invalid args `name` for command `greet`: command greet missing required key name"},
        {"name null", "greet", {{"name", nullptr}},
         "err: invalid args `name` for command `greet`: invalid type: null, expected a string"},
        {"arguments not an object", "greet", Json::array({"Ada"}),
         "err: invalid args `name` for command `greet`: command greet missing required key name"},
    };
    // All rows share one harness process, so later rows also show that it keeps serving after a
    // refusal.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answer_text(harness.call(row.command, row.args)), row.answer);
    }
}

// Sent as a raw line so that the duplicate key reaches the parser as written; the second value,
// Grace, wins.
TEST(Dispatcher, ARepeatedKeyTakesItsLastValue) {
    CommandHarness harness;
    harness.send_line(R"({"id":7,"cmd":"greet","args":{"name":"Ada","name":"Grace"}})");
    EXPECT_EQ(answer_text(harness.wait_answer(7)), R"(ok: "Hello, Grace! You've been greeted from the program!")");
}

// One table for the argument rules of every record. A row whose arguments are accepted
// shows it by the command's own first refusal (a missing file), which needs no network.
TEST(Dispatcher, ArgumentErrorsNameTheFirstFailingKeyInRecordOrderAndNeverTheValue) {
    // Each table row gets its own harness request, and its name serves as the request id.
    CommandHarness harness;
    // localPath and filePath point at paths that do not exist. Accepted arguments therefore end at
    // the command's own existence check, with no network involved.
    const std::string sftp_ok = R"("host":"h","username":"u","localPath":"/nonexistent/l","remoteDir":"/r")";
    const std::string chunk_ok = R"("filePath":"/nonexistent/f","outputDir":"/o")";
    const std::string build_ok = R"("version":"1.0","stagingDir":"/s")";
    // The answer that marks a chunk_file row whose arguments were all accepted.
    const std::string no_file = "err: File does not exist: /nonexistent/f";
    // The answer that marks an sftp_upload row whose arguments were all accepted.
    const std::string no_local = "err: Local path does not exist: /nonexistent/l";
    struct Row {
        const char* name;
        std::string command;
        std::string args;  // raw, so key order in the document is the row's
        std::string answer;
    };
    // Rows that carry an unusual value in a wrong-typed key show that the error text names only
    // the key and the expected type, never the value.
    const Row rows[] = {
        {"number for a text", "query_releases", R"({"channel":"custom","customVersion":5})",
         "err: invalid args `customVersion` for command `query_releases`: invalid type: integer, expected a string"},
        {"null optional reads as absent", "query_releases", R"({"channel":"custom","customVersion":null})",
         "err: No custom version string provided"},
        {"record order, not document order", "query_releases", R"({"proxy":7,"channel":false})",
         "err: invalid args `channel` for command `query_releases`: invalid type: boolean, expected a string"},
        {"a later key after a good one", "list_profiles", R"({"version":"1.0","proxy":["hunter2"]})",
         "err: invalid args `proxy` for command `list_profiles`: invalid type: sequence, expected a string"},
        {"an object for a text", "compile_iso",
         R"({"sourceDir":"/s","outputPath":{"secret":"hunter2"},"volumeLabel":"x"})",
         "err: invalid args `outputPath` for command `compile_iso`: invalid type: map, expected a string"},
        {"missing key after present ones", "compile_iso", R"({"sourceDir":"/s","outputPath":"/o.iso"})",
         "err: invalid args `volumeLabel` for command `compile_iso`: command compile_iso missing required key "
         "volumeLabel"},
        {"u64 at the top", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":18446744073709551615})", no_file},
        {"u64 zero", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":0})", no_file},
        {"u64 negative", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":-1})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid value: integer, expected u64"},
        {"u64 with a fraction", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":1.5})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 written 1.0", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":1.0})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 with an exponent", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":1e3})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 one past the top", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":18446744073709551616})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 as a text", "chunk_file", "{" + chunk_ok + R"(,"chunkSizeBytes":"1024"})",
         "err: invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: string, expected u64"},
        {"u16 at the top", "sftp_upload", "{" + sftp_ok + R"(,"port":65535})", no_local},
        {"u16 one past the top", "sftp_upload", "{" + sftp_ok + R"(,"port":65536})",
         "err: invalid args `port` for command `sftp_upload`: invalid value: integer, expected u16"},
        {"password null is absent", "sftp_upload", "{" + sftp_ok + R"(,"port":22,"password":null})", no_local},
        {"a mistyped password is not echoed", "sftp_upload", "{" + sftp_ok + R"(,"port":22,"password":123456})",
         "err: invalid args `password` for command `sftp_upload`: invalid type: integer, expected a string"},
        {"a password where the port goes is not echoed", "sftp_upload", "{" + sftp_ok + R"(,"port":"hunter2"})",
         "err: invalid args `port` for command `sftp_upload`: invalid type: string, expected u16"},
        {"port before username in record order", "sftp_upload",
         R"({"username":5,"port":-2,"host":"h","localPath":"/l","remoteDir":"/r"})",
         "err: invalid args `port` for command `sftp_upload`: invalid value: integer, expected u16"},
        {"profiles absent for a full build", "download_bundle", "{" + build_ok + "}",
         "err: invalid args `profiles` for command `download_bundle`: command download_bundle missing required key "
         "profiles"},
        {"profiles null for a full build", "download_bundle", "{" + build_ok + R"(,"profiles":null})",
         "err: invalid args `profiles` for command `download_bundle`: invalid type: null, expected a sequence"},
        {"a profile that is not a text", "download_bundle", "{" + build_ok + R"(,"profiles":["analytics",5]})",
         "err: invalid args `profiles` for command `download_bundle`: invalid type: integer, expected a string"},
        {"profiles as one text", "download_bundle", "{" + build_ok + R"(,"profiles":"hunter2"})",
         "err: invalid args `profiles` for command `download_bundle`: invalid type: string, expected a sequence"},
        {"delta profiles not a list", "build_delta_bundle", "{" + build_ok + R"(,"profiles":{}})",
         "err: invalid args `profiles` for command `build_delta_bundle`: invalid type: map, expected a sequence"},
        {"delta staging folder missing", "build_delta_bundle", R"({"version":"1.0"})",
         "err: invalid args `stagingDir` for command `build_delta_bundle`: command build_delta_bundle missing "
         "required key stagingDir"},
    };
    // Rows run one after another, and each waits for its own answer before the next line is sent.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The doubled braces are literal braces in fmt. The id is the row's name, which is then
        // used to pick the matching answer.
        harness.send_line(fmt::format(R"({{"id":"{}","cmd":"{}","args":{}}})", row.name, row.command, row.args));
        EXPECT_EQ(answer_text(harness.wait_answer(row.name)), row.answer);
    }
}

// The harness's peak memory so far, in KiB.
size_t peak_kib(const CommandHarness& harness) {
    // Reads the harness process's own status file, not the test's.
    std::string status = test::read_text(fmt::format("/proc/{}/status", harness.pid()));
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) throw std::runtime_error("no VmHWM in /proc/PID/status");
    // The offset 6 skips the "VmHWM:" label. stoul skips the blanks after it and stops at the "
    // kB" unit, so the result is in KiB.
    return std::stoul(status.substr(at + 6));
}

// One harness sees an at-limit request, an over-limit request, a 64-times-limit line, and then an
// ordinary call.
TEST(Dispatcher, RefusesARequestOverTheLimitUnreadAndKeepsServing) {
    CommandHarness harness;
    // A greeting padded to exactly the limit is still read; one byte more is not.
    auto greeting = [](size_t bytes) {
        // The frame is the shortest greeting; padding goes into its empty name.
        const std::string frame = R"({"id":"big","cmd":"greet","args":{"name":""}})";
        std::string line = frame;
        // frame.size() - 3 is the closing quote of the empty name, so the 'a's land inside it. The
        // result is exactly bytes long: B - F padding bytes plus the F frame bytes.
        line.insert(frame.size() - 3, bytes - frame.size(), 'a');
        return line;
    };
    harness.send_line(greeting(commands::kMaxRequestBytes));
    // Twenty characters are enough to show the padded name came back in the greeting.
    EXPECT_EQ(answer_text(harness.wait_answer("big")).substr(0, 20), R"(ok: "Hello, aaaaaaaa)");
    // Baseline taken after the largest accepted request, so the later difference counts only the
    // refused lines.
    const size_t peak_before = peak_kib(harness);

    // huge + 1 bytes once the trailing "x" is added.
    const size_t huge = 64 * commands::kMaxRequestBytes;
    harness.send_line(greeting(commands::kMaxRequestBytes + 1));
    harness.send_line(std::string(huge, ' ') + "x");
    // An answer here shows that both refused lines were consumed and the harness kept reading.
    EXPECT_EQ(answer_text(harness.call("greet", {{"name", "Ada"}})),
              R"(ok: "Hello, Ada! You've been greeted from the program!")");
    // Refusals are not answers to an id; they appear as separate lines carrying a harness_error
    // key.
    std::vector<std::string> refusals;
    for (const auto& line : harness.lines()) {
        Json parsed = Json::parse(line);
        if (parsed.contains("harness_error")) refusals.push_back(parsed["harness_error"]);
    }
    // One refusal per oversized line, in send order, each naming the line's own size.
    EXPECT_EQ(refusals, (std::vector<std::string>{*commands::request_size_error(commands::kMaxRequestBytes + 1),
                                                  *commands::request_size_error(huge + 1)}));
    // Pins the wording, which request_size_error produces for limit + 1.
    EXPECT_EQ(refusals.front(), "request of 1048577 bytes refused: the limit is 1048576 bytes (1 MiB)");
    // The 64 MiB line went through a window of about the limit, never whole.
    EXPECT_LT(peak_kib(harness) - peak_before, 16u * 1024);
}

// Reads arguments in-process with no dispatcher. The delta record takes a null profiles as an
// empty list, while the table above shows download_bundle refusing the same null.
TEST(Arguments, OptionalKeysAbsentOrNullReadAsAbsentAndDeltaProfilesAsEmpty) {
    auto delta = read_build_delta_bundle_args(
        "build_delta_bundle", parsed(R"({"version":" 1.0 ","stagingDir":"/s","profiles":null,"proxy":null})").root());
    ASSERT_TRUE(delta) << delta.error();
    EXPECT_EQ(delta->version, " 1.0 ");  // texts are used unchanged
    EXPECT_TRUE(delta->profiles.empty());
    EXPECT_FALSE(delta->inventory_path);
    EXPECT_FALSE(delta->proxy);

    // 2222 fits in u16. The password keeps its inner blank, since texts are used unchanged.
    auto sftp = read_sftp_upload_args(
        "sftp_upload",
        parsed(R"({"host":"h","port":2222,"username":"u","password":"p w","localPath":"/l","remoteDir":"/r"})").root());
    ASSERT_TRUE(sftp) << sftp.error();
    EXPECT_EQ(sftp->port, 2222);
    EXPECT_EQ(sftp->password, "p w");
}

// Inline commands answer before dispatch_command returns, on the caller's thread; task
// commands answer later from a worker, so the main thread never waits on the network.
TEST(Dispatcher, InlineCommandsAnswerOnTheCallersThreadAndTasksOnAWorker) {
    // The context sets only the runtime, so every other field keeps its default.
    auto runtime = common::Runtime::start(2, 4);
    ASSERT_TRUE(runtime) << runtime.error();
    CommandContext context{.runtime = *runtime};
    struct Row {
        const char* command;
        bool inline_on_caller;
    };
    const Row rows[] = {
        {"greet", true},          {"load_inventory", true}, {"query_releases", false},
        {"list_profiles", false}, {"compile_iso", false},   {"download_bundle", false},
        {"build_delta_bundle", false}, {"chunk_file", false},     {"sftp_upload", false},
    };
    // Each command gets its own Recorded, so one row's answer cannot satisfy another row's wait.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        auto recorded = std::make_shared<Recorded>();
        // Empty arguments make every command fail argument reading, so each answers quickly
        // without touching files or the network.
        Invocation call{.command = row.command,
                        .args = parsed("{}"),
                        .window = {},
                        .reply = std::make_unique<Reply>(std::make_unique<RecordingResponder>(recorded))};
        dispatch_command(context, std::move(call));
        // No wait here. The answer must already be recorded when dispatch_command returns, and
        // recorded by this thread.
        if (row.inline_on_caller) {
            std::lock_guard lock(recorded->mutex);
            ASSERT_EQ(recorded->answers.size(), 1u);
            EXPECT_EQ(recorded->thread, std::this_thread::get_id());
        } else {
            // Task commands may answer at any time after dispatch, so the test waits first and
            // only then checks the thread and the text.
            ASSERT_TRUE(recorded->wait(1));
            std::lock_guard lock(recorded->mutex);
            EXPECT_NE(recorded->thread, std::this_thread::get_id());
            // The text starts with "invalid args", which shows the worker ran the argument check
            // itself.
            EXPECT_TRUE(recorded->answers[0].starts_with("err \"invalid args")) << recorded->answers[0];
        }
    }
    (*runtime)->shutdown();
}

// An engine that refuses its availability check and must not be asked anything else.
class RefusingEngine final : public images::DockerEngine {
public:
    // The only method that answers with its own refusal text. Every other method returns used(),
    // whose different text would show up in the answer if it were called.
    Result<void> check_available() const override { return fail("the context's engine refused"); }
    Result<void> pull(const std::string&, const std::optional<std::string>&) const override { return used(); }
    Result<std::vector<std::string>> repo_digests(const std::string&) const override { return used(); }
    Result<void> tag(const std::string&, const std::string&) const override { return used(); }
    Result<void> save(const std::filesystem::path&, const std::vector<std::string>&,
                      const std::optional<std::string>&) const override {
        return used();
    }

private:
    static std::unexpected<std::string> used() { return fail("engine used after its check failed"); }
};

// Both builds of the page go through the one engine of the command context, so a test
// (or the shell) can put another in its place.
TEST(Dispatcher, TheBuildCommandsUseTheEngineOfTheContext) {
    auto runtime = common::Runtime::start(2, 4);
    ASSERT_TRUE(runtime) << runtime.error();
    // The engine is supplied through the context; the two build commands below are expected to
    // reach it.
    CommandContext context{.runtime = *runtime, .docker = std::make_shared<RefusingEngine>()};
    // Were the engine passed over, the build would go on to the release server: a closed
    // loopback port.
    test::SilentListener closed(test::SilentListener::Mode::refuses);
    // Points the release server at a loopback port that refuses connections, so a build that went
    // past the engine fails with a different error.
    test::ScopedEnv server("OV_RELEASE_BASE_URL", closed.url(""));
    test::TempDir tmp;
    // Never created by the test, so its existence afterwards shows a build wrote to it.
    const std::string staging = (tmp / "staging").string();
    // download_bundle needs a profiles list, while build_delta_bundle may omit one.
    const std::string rows[] = {
        fmt::format(R"({{"version": "1.0.0", "stagingDir": "{}", "profiles": ["all"]}})", staging),
        fmt::format(R"({{"version": "1.0.0", "stagingDir": "{}"}})", staging),
    };
    const char* commands[] = {"download_bundle", "build_delta_bundle"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(commands[i]);
        auto recorded = std::make_shared<Recorded>();
        dispatch_command(context, Invocation{.command = commands[i],
                                             .args = parsed(rows[i]),
                                             .window = {},
                                             .reply = std::make_unique<Reply>(
                                                 std::make_unique<RecordingResponder>(recorded))});
        ASSERT_TRUE(recorded->wait(1));
        std::lock_guard lock(recorded->mutex);
        // Both commands answer with the engine's own refusal text, passed through unchanged.
        EXPECT_EQ(recorded->answers[0], R"(err "the context's engine refused")");
    }
    EXPECT_FALSE(std::filesystem::exists(staging)) << "something was written before the check";
    (*runtime)->shutdown();
}

// A release server that takes connections and never answers holds each query for as
// long as its timeouts allow. The queries wait on a bounded pool of their own, however
// many there are, while the workers answer a file split and a task of the updater's kind.
TEST(Dispatcher, QueriesWaitingOnASilentServerLeaveTheWorkersFree) {
    auto runtime = common::Runtime::start(2, 4);
    ASSERT_TRUE(runtime) << runtime.error();
    // A separate pool of two threads for the queries, kept apart from the runtime's workers.
    auto queries = std::make_shared<common::TaskPool>("test-query", 2);
    CommandContext context{.runtime = *runtime, .queries = queries};
    auto silent = std::make_unique<test::SilentListener>(test::SilentListener::Mode::connects_then_silent);
    // The listener accepts connections and never answers, so each query stays pending.
    test::ScopedEnv server("OV_RELEASE_BASE_URL", silent->url(""));
    // Dispatches one command with a fresh Recorded and returns it without waiting.
    auto call = [&](const char* command, const std::string& args) {
        auto recorded = std::make_shared<Recorded>();
        dispatch_command(context, Invocation{.command = command,
                                             .args = parsed(args),
                                             .window = {},
                                             .reply = std::make_unique<Reply>(std::make_unique<RecordingResponder>(recorded))});
        return recorded;
    };
    std::vector<std::shared_ptr<Recorded>> waiting;
    // Six queries alternate between query_releases and list_profiles, which is more than the pool
    // has threads, so some wait in its queue.
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(call("query_releases", R"({"channel": "stable"})"));
        waiting.push_back(call("list_profiles", R"({"version": "1.4.2"})"));
    }

    test::TempDir tmp;
    test::write_text(tmp / "file.bin", std::string(3000, 'x'));
    // 3000 bytes split at 1024 gives three parts, the last 952 bytes long.
    auto split = call("chunk_file", fmt::format(R"({{"filePath": "{}", "chunkSizeBytes": 1024, "outputDir": "{}"}})",
                                                (tmp / "file.bin").string(), (tmp / "parts").string()));
    // The split must finish while all six queries are still held.
    ASSERT_TRUE(split->wait(1)) << "the file split waited behind the queries";
    {
        std::lock_guard lock(split->mutex);
        EXPECT_TRUE(split->answers[0].starts_with("ok [")) << split->answers[0];
    }
    // A plain task spawned on the runtime finishes too, which shows a worker is free.
    EXPECT_EQ((*runtime)->spawn([] { return 7; }).join().value(), 7);
    for (const auto& query : waiting) {
        std::lock_guard lock(query->mutex);
        EXPECT_EQ(query->answers, std::vector<std::string>{}) << "a query was answered by a server that never answers";
    }
    // Six pending queries grew the pool no further than its two threads.
    EXPECT_LE(queries->live_threads(), 2u);

    // The server goes away: every query, the queued ones too, gets its answer.
    silent.reset();
    // Even indices are query_releases and odd indices are list_profiles, following the push order
    // above. Each fails with its own prefix once the connection closes.
    for (size_t i = 0; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waiting[i]->wait(1));
        std::lock_guard lock(waiting[i]->mutex);
        const std::string& answer = waiting[i]->answers[0];
        EXPECT_TRUE(answer.starts_with(i % 2 == 0 ? R"(err "Failed to send query request: )"
                                                  : R"(err "Failed to download bundle for profile discovery: )"))
            << answer;
    }
    // Both pools are shut down only after every query has answered.
    queries->shutdown();
    (*runtime)->shutdown();
}

// Only the first answer is passed on and returns true. Every later resolve or reject returns false
// and reaches no one, even after the scope ends.
TEST(Reply, AnswersOnceAndSwallowsASecondAnswer) {
    auto recorded = std::make_shared<Recorded>();
    {
        Reply reply(std::make_unique<RecordingResponder>(recorded));
        EXPECT_TRUE(reply.resolve(common::json::Ordered("first")));
        EXPECT_FALSE(reply.reject("second"));
        EXPECT_FALSE(reply.resolve(common::json::Ordered(2)));
    }
    EXPECT_EQ(recorded->answers, (std::vector<std::string>{R"(ok "first")"}));
}

// Destroying a Reply that never answered sends this rejection to the responder.
TEST(Reply, AReplyDroppedUnansweredRejectsTheCall) {
    auto recorded = std::make_shared<Recorded>();
    { Reply reply(std::make_unique<RecordingResponder>(recorded)); }
    EXPECT_EQ(recorded->answers, (std::vector<std::string>{R"(err "the command ended without an answer")"}));
}

// A rejection text with an invalid UTF-8 byte is still sent; the byte is replaced by the UTF-8
// replacement character.
TEST(Reply, AnErrorTextThatIsNotUtf8ArrivesLossilyDecoded) {
    auto recorded = std::make_shared<Recorded>();
    Reply reply(std::make_unique<RecordingResponder>(recorded));
    reply.reject("Cannot read inventory /tmp/\xFF: denied");
    EXPECT_EQ(recorded->answers, (std::vector<std::string>{"err \"Cannot read inventory /tmp/\xEF\xBF\xBD: denied\""}));
}

}  // namespace
}  // namespace baydock::commands
