// The updater against a local HTTPS server with a throw-away CA, and updates signed by
// throw-away minisign keys made here with Debian's minisign.
#include "main/shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "main/shell/minisign.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"
#include "support/tls.hpp"

namespace baydock::shell {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A minisign key pair without a password.
struct KeyPair {
    // Paths of the two files minisign writes, and the single-line base64 of the whole public-key
    // file, including its comment line, in the form the build setting takes.
    fs::path public_file;
    fs::path secret_file;
    std::string public_base64;
};

// Runs a tool and returns its standard output. Failing to start, failing to wait, or a non-success
// exit status each throws, with the tool's stderr included in the last case.
std::string run_checked(std::vector<std::string> argv) {
    common::ProcessOptions options;
    options.argv = std::move(argv);
    auto child = common::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    auto result = child->wait();
    if (!result) throw std::runtime_error(result.error());
    if (!result->status.success())
        throw std::runtime_error(fmt::format("{} failed: {}", options.argv[0], result->stderr_bytes));
    return result->stdout_bytes;
}

// Asks minisign for a key pair with no password (-W), then asks openssl to base64 the public-key
// file on one line (-A).
KeyPair make_keys(const fs::path& dir, const std::string& name) {
    KeyPair keys{dir / (name + ".pub"), dir / (name + ".key"), ""};
    run_checked({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
    keys.public_base64 = run_checked({"openssl", "base64", "-A", "-in", keys.public_file.string()});
    return keys;
}

// The .minisig text of `file` signed with `keys`, with minisign's own trusted comment
// (which names the file) unless another is given.
std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted = "") {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secret_file.string(), "-m", file.string(), "-x",
                                     sig.string()};
    // A custom trusted comment is passed with -t only when one is given. Otherwise minisign's
    // default is kept, which the binding checks below depend on.
    if (!trusted.empty()) {
        argv.push_back("-t");
        argv.push_back(trusted);
    }
    run_checked(argv);
    return read_text(sig);
}

// The CA and both key pairs are shared by every test in the suite. They are built in
// SetUpTestSuite before any fixture object exists, because the member initialisers below read
// certs_.
class UpdaterTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new test::TestCertificates();
        keys_dir_ = new test::TempDir("bd-keys");
        good_ = new KeyPair(make_keys(keys_dir_->path(), "good"));
        other_ = new KeyPair(make_keys(keys_dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete good_;
        delete other_;
        delete keys_dir_;
        delete certs_;
    }

    // Each test gets its own install folder holding a copy of the real program. The new build is
    // written to the work folder for signing and published on the server at the path the manifest
    // offers by default.
    void SetUp() override {
        // The program being replaced: a copy of the real one.
        program_ = install_dir_ / "ov-baydock";
        fs::copy_file(BAYDOCK_DESKTOP_PROGRAM, program_);
        original_ = read_text(program_);
        new_build_ = "#!/bin/sh\necho the next build of ov-baydock\n";
        write_text(work_ / "ov-baydock-0.2.0", new_build_);
        server_.put("/files/ov-baydock-0.2.0", new_build_);
    }

    // Serves a manifest offering `version` for this platform.
    void offer(const std::string& version, const std::string& signature, std::string url = "") {
        // The default URL is the published new build. Tests pass another URL to serve other bytes
        // or a plain-HTTP address.
        if (url.empty()) url = server_.url("/files/ov-baydock-0.2.0");
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "Faster ISO mastering"},
                                   {"pub_date", "2025-06-01T12:00:00Z"},
                                   {"platforms", {{update_platform(), {{"url", url}, {"signature", signature}}}}}};
        // Replaces the manifest on each call, so a loop can offer a different version on every
        // pass.
        server_.put("/baydock-update.json", manifest.dump());
    }

    UpdaterSettings settings(const std::string& key) const {
        // The installed version is fixed at 0.1.8, so rows compare against it. The program path
        // tells the updater which file to replace.
        return {server_.url("/baydock-update.json"), "0.1.8", key, update_platform(), program_};
    }

    // The program is untouched and nothing was left beside it.
    void expect_untouched() const {
        // The program's bytes must match the copy taken in SetUp.
        EXPECT_EQ(read_text(program_), original_);
        size_t entries = 0;
        // Any other entry in the install folder, such as a partial download or a temporary file,
        // fails the check by name.
        for (const auto& entry : fs::directory_iterator(install_dir_.path())) {
            ++entries;
            EXPECT_EQ(entry.path(), program_) << "left behind: " << entry.path();
        }
        EXPECT_EQ(entries, 1u);
    }

    static test::TestCertificates* certs_;
    static test::TempDir* keys_dir_;
    static KeyPair* good_;
    static KeyPair* other_;

    // SSL_CERT_FILE points at the throw-away CA so the local server's certificate verifies, and
    // both spellings of the HTTPS proxy variable are given no value for the test's lifetime.
    test::ScopedEnv trust_{"SSL_CERT_FILE", certs_->ca_file().string()};
    test::ScopedEnv no_proxy_{"https_proxy", std::nullopt};
    test::ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
    // The server needs the suite's certificates, which exist because SetUpTestSuite runs before
    // any fixture is constructed.
    test::ReleaseServer server_{certs_};
    test::TempDir install_dir_{"bd-install"};
    test::TempDir work_{"bd-upd"};
    fs::path program_;
    std::string original_;
    std::string new_build_;
};

test::TestCertificates* UpdaterTest::certs_ = nullptr;
test::TempDir* UpdaterTest::keys_dir_ = nullptr;
KeyPair* UpdaterTest::good_ = nullptr;
KeyPair* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, ChecksOfferOnlyAStrictlyNewerVersion) {
    // One good signature serves every row, since only the offered version changes.
    std::string signature = sign(*good_, work_ / "ov-baydock-0.2.0");
    struct Row {
        std::string version;
        bool offered;
    } rows[] = {{"0.2.0", true}, {"0.1.9", true}, {"0.1.8", false}, {"0.1.8+rebuild", false},
                {"0.1.8-rc.1", false}, {"0.1.7", false}, {"1.0.0-beta", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        offer(row.version, signature);
        // The outer result reports failure to check, while the inner optional is empty when
        // nothing newer is on offer.
        auto offer = check_for_update(settings(good_->public_base64));
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_EQ(offer->has_value(), row.offered);
        if (row.offered) {
            EXPECT_EQ((*offer)->version, row.version);
            EXPECT_EQ((*offer)->body, "Faster ISO mastering");
            EXPECT_EQ((*offer)->date, "2025-06-01T12:00:00Z");
        }
    }
}

TEST_F(UpdaterTest, InstallsAGoodUpdateOverTheProgramAndReportsDone) {
    // A non-default mode is set first so the test can show it survives the replacement.
    chmod(program_.c_str(), 0750);
    offer("0.2.0", sign(*good_, work_ / "ov-baydock-0.2.0"));
    std::vector<std::string> statuses;
    auto installed = install_update(settings(good_->public_base64),
                                    [&](std::string_view status) { statuses.emplace_back(status); });
    ASSERT_TRUE(installed) << installed.error();
    // Statuses are reported in this order, ending in DONE.
    EXPECT_EQ(statuses, (std::vector<std::string>{"PENDING", "DOWNLOADED", "DONE"}));
    EXPECT_EQ(read_text(program_), new_build_);
    struct stat st{};
    ASSERT_EQ(stat(program_.c_str(), &st), 0);
    // The replaced program keeps the 0750 mode of the file it replaced.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Exactly one entry remains in the install folder, so no download or temporary file is left
    // beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheProgramByteIdentical) {
    std::string good_signature = sign(*good_, work_ / "ov-baydock-0.2.0");
    // Rewrites the rest of the trusted-comment line in the good signature. The offset 18 is the
    // length of "\ntrusted comment: ", so the replacement starts just after the label.
    auto with_comment = [&](const std::string& comment) {
        std::string text = good_signature;
        auto start = text.find("\ntrusted comment: ") + 18;
        return text.replace(start, text.find('\n', start) - start, comment);
    };
    // A file signed under the name the manifest offers, but with other bytes.
    test::TempDir other_dir("bd-other");
    // Different bytes under the same file name, so the trusted comment still names the offered
    // file while the signature fails on the content.
    write_text(other_dir / "ov-baydock-0.2.0", "#another file\n");
    std::string signature_of_other_file = sign(*good_, other_dir / "ov-baydock-0.2.0");
    // An older build, genuinely signed, offered under a newer number.
    std::string old_build = "#!/bin/sh\necho ov-baydock 0.1.5\n";
    write_text(work_ / "ov-baydock-0.1.5", old_build);
    server_.put("/files/ov-baydock-0.1.5", old_build);
    std::string old_signature = sign(*good_, work_ / "ov-baydock-0.1.5");
    // Builds a tweak that lowers the size limit for one row.
    auto with_cap = [](uint64_t bytes) { return [bytes](UpdaterSettings& s) { s.max_download_bytes = bytes; }; };

    // Each error is matched as a prefix. For example, the other-key row only checks up to "signed
    // with key ", leaving out the key identifier that follows.
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string key;
        std::string error;
        std::function<void(UpdaterSettings&)> tweak = {};
    } rows[] = {
        {"a tampered file", [&] { offer("0.2.0", signature_of_other_file); }, good_->public_base64,
         "the update was not installed: the update's signature does not match the downloaded file"},
        {"a file signed with another key", [&] { offer("0.2.0", sign(*other_, work_ / "ov-baydock-0.2.0")); },
         good_->public_base64, "the update was not installed: the update is signed with key "},
        {"an altered trusted comment",
         [&] { offer("0.2.0", with_comment("timestamp:1750000001\tfile:ov-baydock-0.2.0\thashed")); },
         good_->public_base64,
         "the update was not installed: the trusted comment of the update's signature does not verify"},
        {"an older signed build offered as a newer version",
         [&] { offer("0.3.0", old_signature, server_.url("/files/ov-baydock-0.1.5")); }, good_->public_base64,
         "the update was not installed: its signature is not bound to version 0.3.0: the trusted comment names "
         "file:ov-baydock-0.1.5, where file:ov-baydock-0.3.0 is required"},
        {"a trusted comment that names no file",
         [&] { offer("0.2.0", sign(*good_, work_ / "ov-baydock-0.2.0", "timestamp:1750000000")); },
         good_->public_base64,
         "the update was not installed: its signature is not bound to version 0.2.0: the trusted comment names no "
         "file, where file:ov-baydock-0.2.0 is required"},
        {"an announced size over the cap", [&] { offer("0.2.0", good_signature); }, good_->public_base64,
         fmt::format("refused the update: the server announces {} bytes, more than the 16 bytes an update may have",
                     new_build_.size()),
         with_cap(16)},
        {"a received size over the cap",
         [&] {
             offer("0.2.0", good_signature);
             // A chunked reply announces no length, so the limit can only be hit while bytes are
             // being received.
             server_.set("/files/ov-baydock-0.2.0", {.length = test::PathSwitches::Length::chunked, .chunk_size = 8});
         },
         good_->public_base64, "refused the update: it is larger than the 16 bytes an update may have", with_cap(16)},
        {"a download that drips past the deadline",
         [&] {
             offer("0.2.0", good_signature);
             // One byte every 0.2 seconds, for a build of more than 40 bytes, takes several
             // seconds, far past the one-second deadline set for this row.
             server_.set("/files/ov-baydock-0.2.0", {.chunk_size = 1, .delay_seconds = 0.2});
         },
         good_->public_base64, "the update download did not finish within 1 second",
         [](UpdaterSettings& s) { s.deadline = std::chrono::seconds(1); }},
        {"an equal version", [&] { offer("0.1.8", good_signature); }, good_->public_base64,
         "there is no newer version than 0.1.8 to install"},
        {"an older version", [&] { offer("0.1.7", good_signature); }, good_->public_base64,
         "there is no newer version than 0.1.8 to install"},
        {"a plain-HTTP download", [&] { offer("0.2.0", good_signature, "http://127.0.0.1:9/ov-baydock"); },
         good_->public_base64,
         "refused to fetch the update over http: only HTTPS is accepted (http://127.0.0.1:9/ov-baydock)"},
        {"a redirect to plain HTTP",
         [&] {
             offer("0.2.0", good_signature, server_.url("/files/moved"));
             server_.set("/files/moved", {.redirect = "http://127.0.0.1:9/ov-baydock", .redirect_status = 302});
         },
         good_->public_base64,
         fmt::format("could not fetch the update: {}: redirect to `http://127.0.0.1:9/ov-baydock`, which is not an "
                     "https URL",
                     server_.url("/files/moved"))},
        {"a build without a key", [&] { offer("0.2.0", good_signature); }, "",
         "cannot install updates: this build has no update key"},
        {"a signature that is not minisign's", [&] { offer("0.2.0", "untrusted comment: x\nAAAA\n"); },
         good_->public_base64, "the update signature is not a minisign signature (four lines with their comments)"},
        {"a missing file", [&] { offer("0.2.0", good_signature, server_.url("/files/none")); }, good_->public_base64,
         "the update server answered 404 Not Found for the update"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Resets any serving behaviour set by the previous row before this row arranges its own.
        server_.clear_switches();
        row.arrange();
        std::vector<std::string> statuses;
        UpdaterSettings used = settings(row.key);
        // Tweaks run on a copy of the settings, so each row starts from the defaults.
        if (row.tweak) row.tweak(used);
        auto installed = install_update(used, [&](std::string_view s) { statuses.emplace_back(s); });
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(row.error)) << installed.error();
        // No refused row may report DONE, whatever statuses came before the failure.
        EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "DONE") == statuses.end());
        // Also checks that each refusal leaves nothing in the install folder.
        expect_untouched();
    }
}

// Builds two chains, one for the manifest and one for the file. In each, the HTTPS server
// redirects to the plain server, which would redirect back to HTTPS.
TEST_F(UpdaterTest, NeverSendsThePlaintextHopOfARedirect) {
    // Each chain goes HTTPS -> plain HTTP -> HTTPS; the plain server must see nothing.
    test::ReleaseServer plain;
    std::string signature = sign(*good_, work_ / "ov-baydock-0.2.0");
    plain.set("/hop-manifest", {.redirect = server_.url("/baydock-update.json"), .redirect_status = 302});
    plain.set("/hop-file", {.redirect = server_.url("/files/ov-baydock-0.2.0"), .redirect_status = 302});
    server_.set("/moved-manifest", {.redirect = plain.url("/hop-manifest"), .redirect_status = 302});
    server_.set("/moved-file", {.redirect = plain.url("/hop-file"), .redirect_status = 301});

    UpdaterSettings moved = settings(good_->public_base64);
    moved.endpoint = server_.url("/moved-manifest");
    offer("0.2.0", signature);
    auto offered = check_for_update(moved);
    // The manifest fetch stops at the first redirect that points to http and names both ends of it
    // in the error.
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error(), fmt::format("could not fetch the update manifest: {}: redirect to `{}`, which is not "
                                           "an https URL",
                                           server_.url("/moved-manifest"), plain.url("/hop-manifest")));

    offer("0.2.0", signature, server_.url("/moved-file"));
    auto installed = install_update(settings(good_->public_base64));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), fmt::format("could not fetch the update: {}: redirect to `{}`, which is not an "
                                             "https URL",
                                             server_.url("/moved-file"), plain.url("/hop-file")));
    expect_untouched();
    // The plain server received nothing, so the refusal happens before the http hop is ever
    // requested.
    EXPECT_TRUE(plain.requests().empty()) << plain.requests().front().path;
    // The moved file was requested exactly once, so a refused redirect is not retried.
    EXPECT_EQ(server_.requests_for("/moved-file").size(), 1u);

    // The manifest trickling in stops at the deadline too.
    server_.set("/baydock-update.json", {.chunk_size = 1, .delay_seconds = 0.2});
    UpdaterSettings hurried = settings(good_->public_base64);
    hurried.deadline = std::chrono::seconds(1);
    auto late = check_for_update(hurried);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the update manifest did not arrive within 1 second");
}

TEST_F(UpdaterTest, ARemovalOnClosingTakesTheFileOfADownloadStillRunning) {
    offer("0.2.0", sign(*good_, work_ / "ov-baydock-0.2.0"));
    server_.set("/files/ov-baydock-0.2.0", {.chunk_size = 4, .delay_seconds = 0.1});
    UpdaterSettings used = settings(good_->public_base64);
    // The shared file set lets another thread remove the partial download while install_update is
    // still writing it.
    used.files = std::make_shared<UpdateFiles>();
    Result<void> installed;
    std::thread install([&] { installed = install_update(used); });
    auto beside = [&] { return std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()); };
    // Two entries in the install folder mean the partial download now sits beside the program.
    bool started = test::wait_until([&] { return beside() == 2; }, std::chrono::seconds(20));
    used.files->remove_all();
    // Removal takes effect straight away, not when the download thread next looks.
    EXPECT_EQ(beside(), 1);  // at once, while the download still runs
    install.join();
    // These asserts come after join, so an early return can never leave the thread running with
    // references to this frame.
    ASSERT_TRUE(started);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update was not installed: the program is ending");
    expect_untouched();
}

TEST_F(UpdaterTest, RefusesAManifestEndpointThatIsNotHttps) {
    // The endpoint is refused for its scheme, and the error repeats the full URL.
    auto offer = check_for_update({"http://127.0.0.1:9/baydock-update.json", "0.1.8", "", update_platform(), program_});
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(),
              "refused to fetch the update manifest over http: only HTTPS is accepted "
              "(http://127.0.0.1:9/baydock-update.json)");
}

TEST_F(UpdaterTest, ExplainsManifestsItCannotUse) {
    struct Row {
        std::string name;
        std::string manifest;
        std::string error;
    } rows[] = {
        {"not JSON", "<html>", "the update manifest is not valid JSON: "},
        {"no version", R"({"platforms":{}})", "the update manifest is not valid: missing field `version`"},
        {"a version that is not semver", R"({"version":"2.0","platforms":{}})",
         "the update manifest is not valid: `2.0` is not a semantic version (MAJOR.MINOR.PATCH)"},
        {"no build for this platform", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":""}}})",
         fmt::format("the update 0.2.0 has no build for {}", update_platform())},
    };
    // Each row replaces the manifest and checks the start of the error. The JSON row's error goes
    // on with the parser's own message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.put("/baydock-update.json", row.manifest);
        auto offer = check_for_update(settings(good_->public_base64));
        ASSERT_FALSE(offer);
        EXPECT_TRUE(offer.error().starts_with(row.error)) << offer.error();
    }
    // A non-success status is reported with its reason phrase and what was being fetched.
    server_.set("/baydock-update.json", {.status = 503});
    auto offer = check_for_update(settings(good_->public_base64));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), "the update server answered 503 Service Unavailable for the update manifest");
}

TEST(Minisign, ReadsTheKeyOfTheBuildSettingForm) {
    test::TempDir dir("bd-key");
    KeyPair keys = make_keys(dir.path(), "k");
    // The build setting's length: 152, or 148 when minisign writes a key id that starts
    // with zeros (it drops them from the comment).
    EXPECT_TRUE(keys.public_base64.size() == 152u || keys.public_base64.size() == 148u) << keys.public_base64;
    auto key = minisign::parse_public_key_base64(keys.public_base64);
    ASSERT_TRUE(key) << key.error();
    std::string comment = read_text(keys.public_file);
    // minisign writes the id without leading zeros: one key in sixteen has one.
    std::string id = minisign::key_id_text(key->key_id);
    // Removes leading zeros but always keeps at least one character. If the id is all zeros,
    // find_first_not_of gives npos, the minimum becomes size-1, and the last "0" stays.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(comment.find("minisign public key " + id + "\n"), std::string::npos) << comment;
    // Text that is not base64 and a key line too short to hold a key are both refused.
    EXPECT_FALSE(minisign::parse_public_key_base64("not base64!"));
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));
}

}  // namespace
}  // namespace baydock::shell
