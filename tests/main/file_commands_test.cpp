// chunk_file and sftp_upload as the page reaches them: through the dispatcher, with
// "sftp-progress" going to the pages that listen.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "main/harness/harness_client.hpp"
#include "support/sshd.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

using test::answer_text;
using test::CommandHarness;
using test::Json;
using test::Sshd;
using test::TempDir;
namespace fs = std::filesystem;

// The 2500-byte file split at 1000 bytes gives three parts of 1000, 1000 and 500.
TEST(FileCommands, ChunkFileAnswersThePartPathsInOrder) {
    TempDir tmp;
    test::write_text(tmp / "bundle.iso", std::string(2500, 'x'));
    CommandHarness harness;
    auto answer = harness.call("chunk_file", {{"filePath", (tmp / "bundle.iso").string()},
                                              {"chunkSizeBytes", 1000},
                                              {"outputDir", (tmp / "parts").string()}});
    const std::string parts = (tmp / "parts" / "bundle.iso.part-").string();
    // Part names add a three-digit index to the file name, starting at 000.
    EXPECT_EQ(answer_text(answer), fmt::format(R"(ok: ["{0}000","{0}001","{0}002"])", parts));
}

// One upload with two pages: main listens for any source, while second listens only for source
// "elsewhere".
TEST(FileCommands, SftpUploadSendsItsProgressToListeningPagesAndAnswersTheSummary) {
    Sshd server;
    TempDir home;
    // A temporary HOME whose known_hosts holds the test server's keys.
    test::write_text(home / ".ssh" / "known_hosts", server.keyscan());
    TempDir local;
    // 150000 bytes are written as 65536 + 65536 + 18928, so three progress events.
    test::write_text(local / "part.bin", std::string(150000, 'p'));
    const fs::path remote = server.upload_root() / "drop";

    CommandHarness harness({{"HOME", home.path().string()}});
    // Opens the second window before any listener is registered.
    harness.send(Json{{"open", "second"}});
    harness.send(Json{{"listen", "sftp-progress"}, {"on", true}});
    harness.send(Json{{"listen", "sftp-progress"}, {"on", true}, {"window", "second"}, {"source", "elsewhere"}});
    auto answer = harness.call("sftp_upload", {{"host", "127.0.0.1"},
                                               {"port", server.port()},
                                               {"username", Sshd::user()},
                                               {"password", Sshd::password()},
                                               {"localPath", (local / "part.bin").string()},
                                               {"remoteDir", remote.string()}});
    EXPECT_EQ(answer_text(answer), R"(ok: "Successfully uploaded 1 files (150000 bytes) to SFTP server")");
    // All three events go to main only. The percentages are 65536 / 150000 × 100 = 43.690666… and
    // 131072 / 150000 × 100 = 87.381333…, and the last is exactly 100.0.
    EXPECT_EQ(harness.event_lines("sftp-progress"),
              (std::vector<std::string>{
                  R"({"event":"sftp-progress","window":"main","source":"main","payload":{"current_file":"part.bin",)"
                  R"("percentage":43.690666666666665,"bytes_uploaded":65536,"total_bytes":150000}})",
                  R"({"event":"sftp-progress","window":"main","source":"main","payload":{"current_file":"part.bin",)"
                  R"("percentage":87.38133333333333,"bytes_uploaded":131072,"total_bytes":150000}})",
                  R"({"event":"sftp-progress","window":"main","source":"main","payload":{"current_file":"part.bin",)"
                  R"("percentage":100.0,"bytes_uploaded":150000,"total_bytes":150000}})",
              }));
    // Nothing of the password reaches the page's side of the channel.
    for (const auto& line : harness.lines()) EXPECT_EQ(line.find(Sshd::password()), std::string::npos) << line;
}

// The page takes its events when it can; the transfer must not wait for it. While
// nobody reads the harness's side, the upload still runs to its end, and every event
// arrives, in order, once the page reads again.
TEST(FileCommands, SftpUploadRunsToItsEndWhileThePageTakesNoEvents) {
    // A 64 MiB upload, so the events outgrow what the held output can buffer.
    Sshd server;
    TempDir home;
    test::write_text(home / ".ssh" / "known_hosts", server.keyscan());
    TempDir local;
    // 1024 writes of 64 KiB: their event lines are more than a pipe holds.
    constexpr uint64_t size = 64ull << 20;
    test::write_text(local / "big.bin", std::string(size, 'b'));
    const fs::path remote = server.upload_root() / "slow-page";

    // Only main listens, so each write produces one event line.
    CommandHarness harness({{"HOME", home.path().string()}});
    harness.send(Json{{"listen", "sftp-progress"}, {"on", true}});
    // The harness stops reading output from here until release_output.
    harness.hold_output();
    harness.send(Json{{"id", "upload"},
                      {"cmd", "sftp_upload"},
                      {"args",
                       {{"host", "127.0.0.1"},
                        {"port", server.port()},
                        {"username", Sshd::user()},
                        {"password", Sshd::password()},
                        {"localPath", (local / "big.bin").string()},
                        {"remoteDir", remote.string()}}}});
    // Polls the server's copy for up to 30 seconds, while output is still held, and requires both
    // the full size and no error from the size query.
    const bool copied = test::wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(remote / "big.bin", ec) == size && !ec;
        },
        std::chrono::seconds(30));
    // Released before the checks, so a failed wait cannot leave the harness blocked.
    harness.release_output();
    EXPECT_TRUE(copied) << "the upload stopped while the page took no events";
    EXPECT_EQ(answer_text(harness.wait_answer("upload")),
              fmt::format(R"(ok: "Successfully uploaded 1 files ({} bytes) to SFTP server")", size));
    auto events = harness.event_lines("sftp-progress");
    // 64 MiB in writes of 64 KiB gives 1024 events, all delivered after the release.
    ASSERT_EQ(events.size(), 1024u);
    // The last event reports the whole file as uploaded.
    EXPECT_NE(events.back().find(fmt::format(R"("bytes_uploaded":{},"total_bytes":{}}})", size, size)),
              std::string::npos)
        << events.back();
}

}  // namespace
}  // namespace baydock::commands
