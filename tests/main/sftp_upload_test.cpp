// The SFTP upload against a real OpenSSH sshd on 127.0.0.1: what arrives on the server,
// the progress events, the host key check and every way a run is refused.
#include "main/commands/sftp_upload.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "support/sshd.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

namespace fs = std::filesystem;
using test::Sshd;
using test::TempDir;

// On failure the error text is returned with a prefix, so an unreadable file shows up in the
// comparison's failure message instead of stopping the test.
std::string sha256_of(const fs::path& path) {
    auto digest = common::sha256_of_file(path);
    return digest ? *digest : "unreadable: " + digest.error();
}

// The bytes depend on the seed and on their position. The i / 977 term shifts the pattern so it
// does not repeat every 256 bytes, and different seeds give different contents, so a mixed-up file
// shows as a digest mismatch.
void write_bytes(const fs::path& path, size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + i / 977);
    test::write_text(path, bytes);
}

// One sshd, made in SetUpTestSuite and deleted in TearDownTestSuite, serves every test in the
// suite. Each test gets its own HOME holding .ssh/known_hosts, its own local folder, and a remote
// folder under the server's upload root named after the test, so uploads from different tests
// never meet.
class SftpUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Sshd(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // known_hosts starts out with the server's keyscan output, so the host key is accepted unless
    // a test rewrites the file. remote_ is only named here: tests that need it to exist first
    // create it with make_user_folder.
    void SetUp() override {
        fs::create_directories(home_.path() / ".ssh");
        write_known_hosts(server_->keyscan());
        remote_ = server_->upload_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Things the test makes on the server side must belong to the test user.
    static void chown_to_user(const fs::path& path) {
        const passwd* pw = ::getpwnam(Sshd::user().c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    static void make_user_folder(const fs::path& path) {
        fs::create_directories(path);
        chown_to_user(path);
    }

    void write_known_hosts(const std::string& text) { test::write_text(known_hosts(), text); }
    fs::path known_hosts() const { return home_.path() / ".ssh" / "known_hosts"; }

    // A port of 0 means the shared server's port. Every progress event is appended to events_ for
    // later checks.
    Result<std::string> upload(const std::string& local, const std::string& remote,
                               std::optional<std::string> password = Sshd::password(), uint16_t port = 0,
                               SftpUploadOptions options = {}) {
        return sftp_upload({.host = host_,
                            .port = static_cast<uint16_t>(port ? port : server_->port()),
                            .username = Sshd::user(),
                            .password = std::move(password),
                            .local_path = local,
                            .remote_dir = remote},
                           [this](const SftpProgress& p) { events_.push_back(p); }, options);
    }

    // What sshd logged about the first connection that began after `from`, once sshd
    // has logged its end (lines of other connections left out).
    static std::string connection_log_since(size_t from) {
        std::string lines;
        test::wait_until(
            [&] {
                // The log is read again on every poll, and `lines` is cleared below, so repeated
                // polls do not gather the same lines twice.
                const std::string part = server_->log().substr(from);
                const std::string opening = "Connection from 127.0.0.1 port ";
                size_t at = part.find(opening);
                if (at == std::string::npos) return false;
                at += opening.size();
                const std::string tag = "127.0.0.1 port " + part.substr(at, part.find(' ', at) - at);
                lines.clear();
                bool ended = false;
                size_t start = 0;
                while (start < part.size()) {
                    size_t end = part.find('\n', start);
                    if (end == std::string::npos) end = part.size();
                    std::string_view line(part.data() + start, end - start);
                    size_t hit = line.find(tag);
                    // "port 5940" must not match "port 59400".
                    if (hit != std::string::npos &&
                        (hit + tag.size() == line.size() || !std::isdigit(static_cast<unsigned char>(line[hit + tag.size()])))) {
                        lines.append(line).append("\n");
                        // The connection counts as ended once a closed, reset or "Disconnected
                        // from" line for it is seen. Polling stops only then, so the collected
                        // lines cover that connection's full life.
                        ended = ended || line.starts_with("Connection closed by " + tag) ||
                                line.starts_with("Connection reset by " + tag) ||
                                line.starts_with("Disconnected from");
                    }
                    start = end + 1;
                }
                return ended;
            },
            std::chrono::seconds(5));
        return lines;
    }

    static Sshd* server_;
    std::string host_ = "127.0.0.1";
    TempDir home_{"home"};
    // home_env_ is declared after home_, so home_ is already built when its path is put into HOME.
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    fs::path remote_;
    TempDir local_{"local"};
    std::vector<SftpProgress> events_;
};

Sshd* SftpUploadTest::server_ = nullptr;

TEST_F(SftpUploadTest, UploadsOneFileUnderItsOwnNameAndOverwritesAnOldCopy) {
    write_bytes(local_ / "image.iso", 200'000, 'a');
    make_user_folder(remote_);
    // The old remote copy is 100000 bytes longer. If the upload does not truncate, those trailing
    // bytes remain and the digests differ.
    write_bytes(remote_ / "image.iso", 300'000, 'z');  // longer: truncation matters
    chown_to_user(remote_ / "image.iso");

    auto reply = upload((local_ / "image.iso").string(), remote_.string());

    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Successfully uploaded 1 files (200000 bytes) to SFTP server");
    EXPECT_EQ(sha256_of(remote_ / "image.iso"), sha256_of(local_ / "image.iso"));
}

// The four regular files are part-000 (70000 bytes), part-001 (1000), empty (0) and link.bin,
// which is followed to outside.bin (5000): 70000 + 1000 + 0 + 5000 = 76000. The subfolder and the
// FIFO are skipped.
TEST_F(SftpUploadTest, UploadsOnlyTheRegularFilesDirectlyInsideAFolder) {
    auto folder = local_ / "parts";
    write_bytes(folder / "disk.iso.part-000", 70'000, 'b');
    write_bytes(folder / "disk.iso.part-001", 1'000, 'c');
    test::write_text(folder / "empty", "");
    write_bytes(local_ / "outside.bin", 5'000, 'd');
    fs::create_symlink(local_ / "outside.bin", folder / "link.bin");
    write_bytes(folder / "sub" / "nested.bin", 10, 'e');
    ::mkfifo((folder / "fifo").c_str(), 0644);

    // A trailing "/" must not give a second one.
    auto reply = upload(folder.string(), remote_.string() + "/");

    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Successfully uploaded 4 files (76000 bytes) to SFTP server");
    EXPECT_EQ(sha256_of(remote_ / "disk.iso.part-000"), sha256_of(folder / "disk.iso.part-000"));
    EXPECT_EQ(sha256_of(remote_ / "disk.iso.part-001"), sha256_of(folder / "disk.iso.part-001"));
    EXPECT_EQ(sha256_of(remote_ / "link.bin"), sha256_of(local_ / "outside.bin"));
    EXPECT_TRUE(fs::is_regular_file(remote_ / "empty"));
    EXPECT_EQ(fs::file_size(remote_ / "empty"), 0u);
    EXPECT_FALSE(fs::exists(remote_ / "sub"));
    EXPECT_FALSE(fs::exists(remote_ / "fifo"));
    // The empty file sent no event; the others one per write.
    ASSERT_EQ(events_.size(), 4u);
    EXPECT_EQ(events_.back().bytes_uploaded, 76'000u);
    EXPECT_EQ(events_.back().percentage, 100.0);
}

// 150000 bytes in writes of 65536 give running totals of 65536, 131072 and 150000, so there are
// three events. The first event's percentage is 65536 / 150000 × 100 = 43.690666….
TEST_F(SftpUploadTest, ReportsProgressAfterEveryWriteOf64KiB) {
    write_bytes(local_ / "big.bin", 150'000, 'f');

    auto reply = upload((local_ / "big.bin").string(), remote_.string());

    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(events_.size(), 3u);
    const uint64_t expected[] = {65'536, 131'072, 150'000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events_[i].current_file, "big.bin");
        EXPECT_EQ(events_[i].bytes_uploaded, expected[i]);
        EXPECT_EQ(events_[i].total_bytes, 150'000u);
        EXPECT_DOUBLE_EQ(events_[i].percentage, static_cast<double>(expected[i]) / 150'000.0 * 100.0);
    }
    // The payload's field order is fixed, and a whole percentage is still written with ".0".
    EXPECT_EQ(sftp_progress_payload(events_.back()),
              R"({"current_file":"big.bin","percentage":100.0,"bytes_uploaded":150000,"total_bytes":150000})");
    EXPECT_EQ(sftp_progress_payload(events_.front()),
              R"({"current_file":"big.bin","percentage":43.690666666666665,"bytes_uploaded":65536,"total_bytes":150000})");
}

// Every row uses a port where nothing listens, so reaching the network would give a "Failed to
// connect" error instead of the expected one. The rows fix the order of checks: a missing path is
// reported even without a password, an empty folder or a FIFO gives "No files found" before the
// password is looked at, and a missing password is reported only for an existing file. The
// expected message for the folder with the non-UTF-8 name shows that name with its invalid bytes
// replaced, not the raw bytes.
TEST_F(SftpUploadTest, RefusesBadLocalInputBeforeTouchingTheNetwork) {
    auto empty = local_ / "empty-folder";
    fs::create_directories(empty);
    auto fifo = local_ / "pipe";
    ::mkfifo(fifo.c_str(), 0644);
    auto odd = local_ / "odd";
    write_bytes(odd / "ok.bin", 10, 'g');
    write_bytes(odd / "bad-\xff\xfe.bin", 10, 'h');
    write_bytes(local_ / "file.bin", 10, 'i');

    struct Row {
        const char* name;
        std::string local;
        std::optional<std::string> password;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"missing path", (local_ / "nope").string(), "x", "Local path does not exist: " + (local_ / "nope").string()},
        {"missing path comes before the password", (local_ / "nope").string(), std::nullopt,
         "Local path does not exist: " + (local_ / "nope").string()},
        {"empty folder", empty.string(), std::nullopt, "No files found to upload"},
        {"neither file nor folder", fifo.string(), "x", "No files found to upload"},
        {"name that is not UTF-8", odd.string(), "x",
         "Local file name is not valid UTF-8: " + (odd / "bad-\xEF\xBF\xBD\xEF\xBF\xBD.bin").string()},
        {"no password", (local_ / "file.bin").string(), std::nullopt, "Password is required for SFTP authentication"},
        // Cut at the NUL, the path would name file.bin, which would then be sent.
        {"a path with a NUL", (local_ / "file.bin").string() + std::string("\0.d", 3), "x",
         "Local path does not exist: " + (local_ / "file.bin").string() + std::string("\0.d", 3)},
    };
    // A port where nothing listens: reaching the network would say "Failed to connect".
    const uint16_t closed_port = test::free_tcp_port();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = upload(row.local, remote_.string(), row.password, closed_port);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.error);
    }
}

TEST_F(SftpUploadTest, NamesTheAddressWhenNothingListens) {
    write_bytes(local_ / "file.bin", 10, 'j');
    const uint16_t closed_port = test::free_tcp_port();

    auto reply = upload((local_ / "file.bin").string(), remote_.string(), Sshd::password(), closed_port);

    ASSERT_FALSE(reply);
    // The message gives the host and port as used, then the system's error text with its number.
    EXPECT_EQ(reply.error(), fmt::format("Failed to connect to 127.0.0.1:{}: Connection refused (os error 111)", closed_port));
}

// The brackets are removed to connect, but messages keep the host exactly as it was given.
TEST_F(SftpUploadTest, TakesAnAddressInBracketsAsTheAddress) {
    write_bytes(local_ / "file.bin", 10, 'k');
    make_user_folder(remote_);
    host_ = "[127.0.0.1]";

    auto reply = upload((local_ / "file.bin").string(), remote_.string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(sha256_of(remote_ / "file.bin"), sha256_of(local_ / "file.bin"));

    // Messages show the host as it was given.
    const uint16_t closed_port = test::free_tcp_port();
    auto refused = upload((local_ / "file.bin").string(), remote_.string(), Sshd::password(), closed_port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("Failed to connect to [127.0.0.1]:{}: Connection refused (os error 111)", closed_port));
}

// Three rows expect the same `unknown` message: no entry for the name, an entry without the port,
// and a negated pattern. The fingerprint and the ssh-keyscan hint are repeated in every refusal.
TEST_F(SftpUploadTest, ChecksTheHostKeyAsStrictlyAsOpenSsh) {
    write_bytes(local_ / "file.bin", 1000, 'k');
    const std::string port = std::to_string(server_->port());
    const std::string key = server_->host_public_key();
    const std::string name = "[127.0.0.1]:" + port;
    const std::string file = known_hosts().string();
    const std::string fp = server_->host_key_fingerprint();
    const std::string hint = fmt::format("ssh-keyscan -p {} 127.0.0.1 >> {}", port, file);
    const std::string other_key = test::make_ed25519_key(local_ / "other_key");
    const std::string unknown = fmt::format(
        "Host key verification failed for 127.0.0.1:{}: the host is unknown ({} holds no ssh-ed25519 key for {}). "
        "Once you have checked the server's key fingerprint {}, add it with: {}",
        port, file, name, fp, hint);

    struct Row {
        const char* name;
        std::optional<std::string> known_hosts;  // nullopt: no file at all
        std::string error;                        // empty: accepted
    };
    // The unparsable row puts a cert-authority line, a security-key entry, a key that is not
    // base64 and a plain garbage line before the real entry. The real entry must still be found
    // after all of them.
    const std::vector<Row> rows = {
        {"hashed host names are matched", server_->keyscan(true), ""},
        {"unparsable lines do not hide the entries after them",
         "@cert-authority *.example.com " + key + "\n" + name +
             " sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n" + name +
             " ssh-ed25519 !!!not-base64!!!\n" + "garbage\n" + name + " " + key + "\n",
         ""},
        {"wildcards match as in OpenSSH", "[127.0.0.?]:" + port + " " + key + "\n", ""},
        {"an unknown host is refused", "otherhost " + key + "\n", unknown},
        {"an entry without the port does not vouch for another port", "127.0.0.1 " + key + "\n", unknown},
        {"a negated pattern excludes the host", "*,!" + name + " " + key + "\n", unknown},
        {"a changed key is refused", name + " " + other_key + "\n",
         fmt::format("Host key verification failed for 127.0.0.1:{}: the host key has changed (the server offered "
                     "ssh-ed25519 key {}, but {} holds a different one for {}). Someone may be intercepting the "
                     "connection; if the server's key was really replaced, remove the old entry with: ssh-keygen -R "
                     "'{}' -f {} and add the new one with: {}",
                     port, fp, file, name, name, file, hint)},
        {"a revoked key is refused even when also listed", "@revoked * " + key + "\n" + name + " " + key + "\n",
         fmt::format("Host key verification failed for 127.0.0.1:{}: the server's ssh-ed25519 key {} is revoked in {}",
                     port, fp, file)},
        {"a missing known hosts file refuses every host", std::nullopt,
         fmt::format("Host key verification failed for 127.0.0.1:{}: cannot read the known hosts file {}: No such "
                     "file or directory (os error 2). Once you have checked the server's ssh-ed25519 key fingerprint "
                     "{}, add it with: {}",
                     port, file, fp, hint)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file is removed first, so a nullopt row really has no file instead of the previous
        // row's.
        fs::remove(known_hosts());
        if (row.known_hosts) write_known_hosts(*row.known_hosts);
        // Only sshd log text written after this point is searched, so earlier rows' connections
        // are ignored.
        const size_t log_start = server_->log().size();

        auto reply = upload((local_ / "file.bin").string(), remote_.string());

        if (row.error.empty()) {
            ASSERT_TRUE(reply) << reply.error();
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.error);
        // The server saw the connection end before any password came.
        std::string log = connection_log_since(log_start);
        EXPECT_NE(log.find("[preauth]"), std::string::npos) << log;
        EXPECT_EQ(log.find("password"), std::string::npos) << log;
    }
}

TEST_F(SftpUploadTest, ReportsAWrongPasswordWithoutShowingIt) {
    write_bytes(local_ / "file.bin", 10, 'l');
    const size_t log_start = server_->log().size();
    // A wrong password is built from the right one, so the test never hard-codes a second secret.
    const std::string wrong = "not-" + Sshd::password();

    auto reply = upload((local_ / "file.bin").string(), remote_.string(), wrong);

    ASSERT_FALSE(reply);
    // The message carries the library's error code and text and the user name, but not the
    // password.
    EXPECT_EQ(reply.error(), "Authentication failed for user '" + Sshd::user() +
                                 "': [Session(-18)] Authentication failed (username/password)");
    // The check above proves nothing without this one: the server did see the attempt.
    EXPECT_NE(connection_log_since(log_start).find("Failed password for " + Sshd::user()), std::string::npos);
    // Nothing was transferred, so no progress event may exist.
    EXPECT_TRUE(events_.empty());
}

TEST_F(SftpUploadTest, FailsAtTheFirstFileWhenTheRemoteFolderCannotBeCreated) {
    write_bytes(local_ / "file.bin", 10, 'm');
    // The user may not write in the server's root-owned folder.
    const std::string remote = (server_->upload_root().parent_path() / "not-allowed").string();

    auto reply = upload((local_ / "file.bin").string(), remote);

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Failed to create remote file '" + remote + "/file.bin': [SFTP(2)] Failed opening remote file");
}

TEST_F(SftpUploadTest, StopsAtTheFirstFailingFileAndKeepsTheFilesSentBefore) {
    auto folder = local_ / "parts";
    for (char c : std::string("abc")) write_bytes(folder / fmt::format("part-{}", c), 70'000, c);
    // The folder's own listing order decides which file goes third.
    std::vector<std::string> order;
    // directory_iterator gives no fixed order, so the test reads the real order and puts a folder
    // where the third file should go.
    for (const auto& entry : fs::directory_iterator(folder)) order.push_back(entry.path().filename().string());
    ASSERT_EQ(order.size(), 3u);
    make_user_folder(remote_);
    make_user_folder(remote_ / order[2]);  // a folder where the third file should go

    auto reply = upload(folder.string(), remote_.string());

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Failed to create remote file '" + (remote_ / order[2]).string() +
                                 "': [SFTP(4)] Failed opening remote file");
    EXPECT_EQ(sha256_of(remote_ / order[0]), sha256_of(folder / order[0]));
    EXPECT_EQ(sha256_of(remote_ / order[1]), sha256_of(folder / order[1]));
    ASSERT_FALSE(events_.empty());
    // The two files sent before the failure are 70000 bytes each: 140000 of the 210000 total.
    // Those files stay on the server.
    EXPECT_EQ(events_.back().bytes_uploaded, 140'000u);
    EXPECT_EQ(events_.back().total_bytes, 210'000u);
}

TEST_F(SftpUploadTest, GivesUpOnAServerThatNeverAnswers) {
    write_bytes(local_ / "file.bin", 10, 'n');
    struct Row {
        const char* name;
        bool backlog_full;  // false: the kernel completes the connection, nobody speaks
        SftpUploadOptions options;
        std::string error;  // "{}" is the port
    };
    // answer_timeout covers a peer that accepts the connection but never sends; connect_timeout
    // covers a connect that never completes. Each run must end within 10 s, which shows that the
    // right timeout bounded it.
    const std::vector<Row> rows = {
        {"a listener that accepts and never speaks", false, {.answer_timeout = std::chrono::seconds(1)},
         "SFTP server 127.0.0.1:{} did not answer for 1 seconds"},
        {"a listener that never completes the connection", true, {.connect_timeout = std::chrono::seconds(1)},
         "Failed to connect to 127.0.0.1:{}: Connection timed out (os error 110)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::SilentListener listener(row.backlog_full ? test::SilentListener::Mode::never_connects
                                                       : test::SilentListener::Mode::connects_then_silent);
        const uint16_t port = listener.port();

        auto started = std::chrono::steady_clock::now();
        auto reply = upload((local_ / "file.bin").string(), remote_.string(), Sshd::password(), port, row.options);
        auto took = std::chrono::steady_clock::now() - started;

        ASSERT_FALSE(reply);
        // The format string is only known at run time, so fmt::runtime is required.
        EXPECT_EQ(reply.error(), fmt::format(fmt::runtime(row.error), port));
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

TEST_F(SftpUploadTest, GivesUpWhenTheServerStopsAnsweringMidTransfer) {
    // A 4 MiB file needs many writes, so the transfer is still running when the server is frozen.
    write_bytes(local_ / "big.bin", 4 << 20, 'p');
    std::vector<pid_t> frozen;
    SftpUploadOptions options;
    // Long enough that a loaded machine still gets through the handshake and the first
    // write; the frozen server then has to be noticed within the same span.
    options.answer_timeout = std::chrono::seconds(3);

    auto started = std::chrono::steady_clock::now();
    auto reply = sftp_upload({.host = "127.0.0.1",
                              .port = server_->port(),
                              .username = Sshd::user(),
                              .password = Sshd::password(),
                              .local_path = (local_ / "big.bin").string(),
                              .remote_dir = remote_.string()},
                             [&](const SftpProgress&) {
                                 // Only the first progress event freezes the server. That event
                                 // comes after the first write, and later events return at once.
                                 if (!frozen.empty()) return;
                                 frozen = server_->connection_processes();
                                 // SIGSTOP halts every sshd process serving a connection, so the
                                 // server goes silent in the middle of the transfer.
                                 for (pid_t pid : frozen) ::kill(pid, SIGSTOP);
                             },
                             options);
    auto took = std::chrono::steady_clock::now() - started;
    // The processes are resumed whatever the outcome, so the shared server is not left stopped for
    // later tests.
    for (pid_t pid : frozen) ::kill(pid, SIGCONT);

    // No event at all means the run ended before its first write: say how.
    ASSERT_FALSE(frozen.empty()) << (reply ? *reply : reply.error());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), fmt::format("SFTP server 127.0.0.1:{} did not answer for 3 seconds", server_->port()));
    // Closing the sessions must not wait for the silent server a second time.
    EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(SftpUploadTest, SaysPlainlyWhyAServerWithOnlyAnRsaKeyIsRefused) {
    // A second sshd with only an RSA host key, listening on its own port. The run fails at key
    // exchange, before known_hosts is ever consulted.
    Sshd rsa_server(test::SshdOptions{.host_key = test::SshdHostKey::rsa});
    write_bytes(local_ / "file.bin", 10, 'o');

    auto reply = upload((local_ / "file.bin").string(), remote_.string(), Sshd::password(), rsa_server.port());

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "SSH handshake failed: [Session(-5)] Unable to exchange encryption keys: the server offers only RSA "
              "host keys with SHA-2 signatures (rsa-sha2-512, rsa-sha2-256), which this program's SSH library "
              "cannot verify; give the server an Ed25519 or ECDSA host key");
}

// file_name_text gives the path's last component as text, ignoring a trailing slash. It gives
// nothing for the root, for "..", and for a name that is not valid UTF-8; non-ASCII UTF-8 is kept
// as it is.
TEST(SftpFileNameText, GivesTheLastComponentOrNothing) {
    struct Row {
        const char* name;
        std::string path;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"plain", "/a/b/disk.iso", "disk.iso"},
        {"trailing slash", "/a/parts/", "parts"},
        {"root", "/", std::nullopt},
        {"parent", "/a/..", std::nullopt},
        {"not UTF-8", "/a/\xff.bin", std::nullopt},
        {"non-ASCII", "/a/d\xC3\xA9j\xC3\xA0.iso", "d\xC3\xA9j\xC3\xA0.iso"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(file_name_text(row.path), row.expected);
    }
}

}  // namespace
}  // namespace baydock::commands
