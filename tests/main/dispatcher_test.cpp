#include "main/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "main/commands/arguments.hpp"
#include "main/harness/harness_client.hpp"

namespace baydock::commands {
namespace {

using test::answer_text;
using test::CommandHarness;
using test::Json;
using namespace std::chrono_literals;

// Records the one answer a call gets, and the thread it came from.
struct Recorded {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> answers;
    std::thread::id thread;

    bool wait(size_t count) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, 30s, [&] { return answers.size() >= count; });
    }
};

class RecordingResponder final : public Responder {
public:
    explicit RecordingResponder(std::shared_ptr<Recorded> into) : into_(std::move(into)) {}
    void resolve(std::string json_value) override { record("ok " + json_value); }
    void reject(std::string json_value) override { record("err " + json_value); }

private:
    void record(std::string text) {
        std::lock_guard lock(into_->mutex);
        into_->answers.push_back(std::move(text));
        into_->thread = std::this_thread::get_id();
        into_->done.notify_all();
    }
    std::shared_ptr<Recorded> into_;
};

common::json::Value parsed(std::string_view text) {
    auto v = common::json::parse(text);
    EXPECT_TRUE(v) << v.error();
    return *v;
}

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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answer_text(harness.call(row.command, row.args)), row.answer);
    }
}

TEST(Dispatcher, ARepeatedKeyTakesItsLastValue) {
    CommandHarness harness;
    harness.send_line(R"({"id":7,"cmd":"greet","args":{"name":"Ada","name":"Grace"}})");
    EXPECT_EQ(answer_text(harness.wait_answer(7)), R"(ok: "Hello, Grace! You've been greeted from the program!")");
}

TEST(Dispatcher, ArgumentErrorsNameTheFirstFailingKeyInRecordOrderAndNeverTheValue) {
    CommandHarness harness;
    struct Row {
        const char* name;
        std::string command;
        std::string args;  // raw, so key order in the document is the row's
        std::string answer;
    };
    const Row rows[] = {
        {"number for a text", "query_releases", R"({"channel":"custom","customVersion":5})",
         "err: invalid args `customVersion` for command `query_releases`: invalid type: integer, expected a string"},
        {"null optional reads as absent", "query_releases", R"({"channel":"custom","customVersion":null})",
         "err: No custom version string provided"},
        {"record order, not document order", "query_releases", R"({"proxy":7,"channel":false})",
         "err: invalid args `channel` for command `query_releases`: invalid type: boolean, expected a string"},
        {"a later key after a good one", "list_profiles", R"({"version":"1.0","proxy":["hunter2"]})",
         "err: invalid args `proxy` for command `list_profiles`: invalid type: sequence, expected a string"},
        {"a text where a text was due is not echoed elsewhere", "compile_iso",
         R"({"sourceDir":"/s","outputPath":{"secret":"hunter2"},"volumeLabel":"x"})",
         "err: invalid args `outputPath` for command `compile_iso`: invalid type: map, expected a string"},
        {"missing key after present ones", "compile_iso", R"({"sourceDir":"/s","outputPath":"/o.iso"})",
         "err: invalid args `volumeLabel` for command `compile_iso`: command compile_iso missing required key "
         "volumeLabel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.send_line(fmt::format(R"({{"id":"{}","cmd":"{}","args":{}}})", row.name, row.command, row.args));
        EXPECT_EQ(answer_text(harness.wait_answer(row.name)), row.answer);
    }
}

TEST(Arguments, RecordsReadTheirKeysWithTheIntegerAndListRules) {
    using Reader = std::function<Result<void>(const common::json::Value&)>;
    auto reader = [](auto read, std::string command) -> Reader {
        return [read, command](const common::json::Value& v) -> Result<void> {
            auto r = read(command, v);
            if (!r) return fail(r.error());
            return {};
        };
    };
    const Reader chunk = reader(read_chunk_file_args, "chunk_file");
    const Reader sftp = reader(read_sftp_upload_args, "sftp_upload");
    const Reader download = reader(read_download_bundle_args, "download_bundle");
    const Reader delta = reader(read_build_delta_bundle_args, "build_delta_bundle");
    const std::string sftp_ok = R"("host":"h","username":"u","localPath":"/l","remoteDir":"/r")";
    const std::string chunk_ok = R"("filePath":"/f","outputDir":"/o")";
    const std::string build_ok = R"("version":"1.0","stagingDir":"/s")";
    struct Row {
        const char* name;
        const Reader* read;
        std::string args;
        std::string error;  // empty: accepted
    };
    const Row rows[] = {
        {"u64 whole number", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":18446744073709551615})", ""},
        {"u64 zero", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":0})", ""},
        {"u64 negative", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":-1})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid value: integer, expected u64"},
        {"u64 with a fraction", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":1.5})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 written 1.0", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":1.0})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 with an exponent", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":1e3})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 one past the top", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":18446744073709551616})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: floating point, expected u64"},
        {"u64 as a text", &chunk, "{" + chunk_ok + R"(,"chunkSizeBytes":"1024"})",
         "invalid args `chunkSizeBytes` for command `chunk_file`: invalid type: string, expected u64"},
        {"u16 at the top", &sftp, "{" + sftp_ok + R"(,"port":65535})", ""},
        {"u16 one past the top", &sftp, "{" + sftp_ok + R"(,"port":65536})",
         "invalid args `port` for command `sftp_upload`: invalid value: integer, expected u16"},
        {"password null is absent", &sftp, "{" + sftp_ok + R"(,"port":22,"password":null})", ""},
        {"a mistyped password is not echoed", &sftp, "{" + sftp_ok + R"(,"port":22,"password":123456})",
         "invalid args `password` for command `sftp_upload`: invalid type: integer, expected a string"},
        {"a password where the port goes is not echoed", &sftp, "{" + sftp_ok + R"(,"port":"hunter2"})",
         "invalid args `port` for command `sftp_upload`: invalid type: string, expected u16"},
        {"port before username in record order", &sftp,
         R"({"username":5,"port":-2,"host":"h","localPath":"/l","remoteDir":"/r"})",
         "invalid args `port` for command `sftp_upload`: invalid value: integer, expected u16"},
        {"profiles absent for a full build", &download, "{" + build_ok + "}",
         "invalid args `profiles` for command `download_bundle`: command download_bundle missing required key "
         "profiles"},
        {"profiles null for a full build", &download, "{" + build_ok + R"(,"profiles":null})",
         "invalid args `profiles` for command `download_bundle`: invalid type: null, expected a sequence"},
        {"a profile that is not a text", &download, "{" + build_ok + R"(,"profiles":["analytics",5]})",
         "invalid args `profiles` for command `download_bundle`: invalid type: integer, expected a string"},
        {"profiles as one text", &download, "{" + build_ok + R"(,"profiles":"hunter2"})",
         "invalid args `profiles` for command `download_bundle`: invalid type: string, expected a sequence"},
        {"empty profile list", &download, "{" + build_ok + R"(,"profiles":[]})", ""},
        {"delta with profiles null", &delta, "{" + build_ok + R"(,"profiles":null,"inventoryPath":null})", ""},
        {"delta staging folder missing", &delta, R"({"version":"1.0"})",
         "invalid args `stagingDir` for command `build_delta_bundle`: command build_delta_bundle missing required "
         "key stagingDir"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = (*row.read)(parsed(row.args));
        EXPECT_EQ(result ? std::string() : result.error(), row.error);
    }
}

TEST(Arguments, OptionalKeysAbsentOrNullReadAsAbsentAndDeltaProfilesAsEmpty) {
    auto delta = read_build_delta_bundle_args(
        "build_delta_bundle", parsed(R"({"version":" 1.0 ","stagingDir":"/s","profiles":null,"proxy":null})"));
    ASSERT_TRUE(delta) << delta.error();
    EXPECT_EQ(delta->version, " 1.0 ");  // texts are used unchanged
    EXPECT_TRUE(delta->profiles.empty());
    EXPECT_FALSE(delta->inventory_path);
    EXPECT_FALSE(delta->proxy);

    auto sftp = read_sftp_upload_args(
        "sftp_upload",
        parsed(R"({"host":"h","port":2222,"username":"u","password":"p w","localPath":"/l","remoteDir":"/r"})"));
    ASSERT_TRUE(sftp) << sftp.error();
    EXPECT_EQ(sftp->port, 2222);
    EXPECT_EQ(sftp->password, "p w");
}

// Inline commands answer before dispatch_command returns, on the caller's thread; task
// commands answer later from a worker, so the main thread never waits on the network.
TEST(Dispatcher, InlineCommandsAnswerOnTheCallersThreadAndTasksOnAWorker) {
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
        {"build_delta_bundle", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        auto recorded = std::make_shared<Recorded>();
        Invocation call{.command = row.command,
                        .args = parsed("{}"),
                        .window = {},
                        .reply = std::make_unique<Reply>(std::make_unique<RecordingResponder>(recorded))};
        dispatch_command(context, std::move(call));
        if (row.inline_on_caller) {
            std::lock_guard lock(recorded->mutex);
            ASSERT_EQ(recorded->answers.size(), 1u);
            EXPECT_EQ(recorded->thread, std::this_thread::get_id());
        } else {
            ASSERT_TRUE(recorded->wait(1));
            std::lock_guard lock(recorded->mutex);
            EXPECT_NE(recorded->thread, std::this_thread::get_id());
            EXPECT_TRUE(recorded->answers[0].starts_with("err \"invalid args")) << recorded->answers[0];
        }
    }
    (*runtime)->shutdown();
}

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

TEST(Reply, AReplyDroppedUnansweredRejectsTheCall) {
    auto recorded = std::make_shared<Recorded>();
    { Reply reply(std::make_unique<RecordingResponder>(recorded)); }
    EXPECT_EQ(recorded->answers, (std::vector<std::string>{R"(err "the command ended without an answer")"}));
}

TEST(Reply, AnErrorTextThatIsNotUtf8ArrivesLossilyDecoded) {
    auto recorded = std::make_shared<Recorded>();
    Reply reply(std::make_unique<RecordingResponder>(recorded));
    reply.reject("Cannot read inventory /tmp/\xFF: denied");
    EXPECT_EQ(recorded->answers, (std::vector<std::string>{"err \"Cannot read inventory /tmp/\xEF\xBF\xBD: denied\""}));
}

}  // namespace
}  // namespace baydock::commands
