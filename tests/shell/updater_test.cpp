// The updater against a local HTTPS server with a throw-away CA, and updates signed by
// throw-away minisign keys made here with Debian's minisign.
#include "main/shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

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
    fs::path public_file;
    fs::path secret_file;
    std::string public_base64;
};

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

KeyPair make_keys(const fs::path& dir, const std::string& name) {
    KeyPair keys{dir / (name + ".pub"), dir / (name + ".key"), ""};
    run_checked({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
    keys.public_base64 = run_checked({"openssl", "base64", "-A", "-in", keys.public_file.string()});
    return keys;
}

// The .minisig text of `file` signed with `keys`.
std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted = "timestamp:1750000000") {
    fs::path sig = file.string() + ".minisig";
    run_checked({"minisign", "-S", "-s", keys.secret_file.string(), "-m", file.string(), "-t", trusted, "-x",
                 sig.string()});
    return read_text(sig);
}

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
        if (url.empty()) url = server_.url("/files/ov-baydock-0.2.0");
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "Faster ISO mastering"},
                                   {"pub_date", "2025-06-01T12:00:00Z"},
                                   {"platforms", {{update_platform(), {{"url", url}, {"signature", signature}}}}}};
        server_.put("/baydock-update.json", manifest.dump());
    }

    UpdaterSettings settings(const std::string& key) const {
        return {server_.url("/baydock-update.json"), "0.1.8", key, update_platform(), program_};
    }

    // The program is untouched and nothing was left beside it.
    void expect_untouched() const {
        EXPECT_EQ(read_text(program_), original_);
        size_t entries = 0;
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

    test::ScopedEnv trust_{"SSL_CERT_FILE", certs_->ca_file().string()};
    test::ScopedEnv no_proxy_{"https_proxy", std::nullopt};
    test::ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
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
    std::string signature = sign(*good_, work_ / "ov-baydock-0.2.0");
    struct Row {
        std::string version;
        bool offered;
    } rows[] = {{"0.2.0", true}, {"0.1.9", true}, {"0.1.8", false}, {"0.1.8+rebuild", false},
                {"0.1.8-rc.1", false}, {"0.1.7", false}, {"1.0.0-beta", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        offer(row.version, signature);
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
    chmod(program_.c_str(), 0750);
    offer("0.2.0", sign(*good_, work_ / "ov-baydock-0.2.0"));
    std::vector<std::string> statuses;
    auto installed = install_update(settings(good_->public_base64),
                                    [&](std::string_view status) { statuses.emplace_back(status); });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(statuses, (std::vector<std::string>{"PENDING", "DOWNLOADED", "DONE"}));
    EXPECT_EQ(read_text(program_), new_build_);
    struct stat st{};
    ASSERT_EQ(stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheProgramByteIdentical) {
    std::string good_signature = sign(*good_, work_ / "ov-baydock-0.2.0");
    auto with_comment = [&](const std::string& comment) {
        std::string text = good_signature;
        auto start = text.find("\ntrusted comment: ") + 18;
        return text.replace(start, text.find('\n', start) - start, comment);
    };
    write_text(work_ / "other-build", "#another file\n");
    std::string signature_of_other_file = sign(*good_, work_ / "other-build");

    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string key;
        std::string error;
    } rows[] = {
        {"a tampered file", [&] { offer("0.2.0", signature_of_other_file); }, good_->public_base64,
         "the update was not installed: the update's signature does not match the downloaded file"},
        {"a file signed with another key", [&] { offer("0.2.0", sign(*other_, work_ / "ov-baydock-0.2.0")); },
         good_->public_base64, "the update was not installed: the update is signed with key "},
        {"an altered trusted comment", [&] { offer("0.2.0", with_comment("timestamp:1750000001")); },
         good_->public_base64,
         "the update was not installed: the trusted comment of the update's signature does not verify"},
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
         good_->public_base64, "could not fetch the update: "},
        {"a build without a key", [&] { offer("0.2.0", good_signature); }, "",
         "cannot install updates: this build has no update key"},
        {"a signature that is not minisign's", [&] { offer("0.2.0", "untrusted comment: x\nAAAA\n"); },
         good_->public_base64, "the update signature is not a minisign signature (four lines with their comments)"},
        {"a missing file", [&] { offer("0.2.0", good_signature, server_.url("/files/none")); }, good_->public_base64,
         "the update server answered 404 Not Found for the update"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.clear_switches();
        row.arrange();
        std::vector<std::string> statuses;
        auto installed = install_update(settings(row.key), [&](std::string_view s) { statuses.emplace_back(s); });
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(row.error)) << installed.error();
        EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "DONE") == statuses.end());
        expect_untouched();
    }
}

TEST_F(UpdaterTest, RefusesAManifestEndpointThatIsNotHttps) {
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.put("/baydock-update.json", row.manifest);
        auto offer = check_for_update(settings(good_->public_base64));
        ASSERT_FALSE(offer);
        EXPECT_TRUE(offer.error().starts_with(row.error)) << offer.error();
    }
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
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(comment.find("minisign public key " + id + "\n"), std::string::npos) << comment;
    EXPECT_FALSE(minisign::parse_public_key_base64("not base64!"));
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));
}

}  // namespace
}  // namespace baydock::shell
