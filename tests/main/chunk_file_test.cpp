// Splits real files, then joins them again with the generated scripts under the real
// shells and digest tools, hostile file names included.
#include "main/commands/chunk_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/sha256.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

// Bytes that differ from part to part, so a part in the wrong place changes the digest.
std::string sample_bytes(size_t size) {
    // Every call starts from the same seed, so a given size always yields the same bytes and a
    // shorter result is a prefix of a longer one. The tests rely on this when they rebuild
    // expected content by calling again, as with sample_bytes(1000) after the split.
    std::string out(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : out) {
        // Three shift-xor steps advance the state, and the low eight bits of each new state become
        // the next character, so no run of bytes repeats at part boundaries.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The expected SHA256SUMS text is built from this hex form, so it must match the lowercase hex the
// command writes, 64 characters per digest.
std::string digest_of(std::string_view bytes) {
    common::Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest().value();
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0755 or 0666 & ~mask. A failed stat is reported but
// the zeroed mode is still returned.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Indexes are zero-padded to three digits, so index 7 gives name.part-007 and the parts of a file
// sort by name in index order up to part-999.
std::string part_name(const std::string& name, size_t index) { return fmt::format("{}.part-{:03}", name, index); }

// Each row's part_sizes is the exact split expected: 13 bytes at chunk 4 gives 4, 4, 4, 1, and
// 200000 at 70000 gives 70000, 70000, 60000. An empty file still gives one empty part.
TEST(ChunkFile, SplitsIntoFullPartsAndOneRemainderWithTheirDigests) {
    struct Row {
        const char* name;
        size_t size;
        uint64_t chunk;
        std::vector<size_t> part_sizes;
    };
    const Row rows[] = {
        {"an empty file gives one empty part", 0, 4, {0}},
        {"a file smaller than a part gives one part", 3, 4, {3}},
        {"an exact multiple gives no empty last part", 12, 4, {4, 4, 4}},
        {"one byte over a multiple gives a one-byte last part", 13, 4, {4, 4, 4, 1}},
        {"parts that end inside a read", 200000, 70000, {70000, 70000, 60000}},
        {"a part larger than the whole file", 150000, 1ull << 40, {150000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        std::string source = sample_bytes(row.size);
        write_text(tmp / "disk.iso", source);
        // The output folder is two levels that do not exist yet, so the call itself must create
        // both.
        fs::path out = tmp / "out" / "nested";

        auto paths = chunk_file((tmp / "disk.iso").string(), row.chunk, out.string());
        ASSERT_TRUE(paths) << paths.error();

        // expected_files starts with the three fixed outputs, and the loop adds one name per part
        // so the folder listing can be compared whole.
        std::vector<std::string> expected_paths;
        std::set<std::string> expected_files = {"SHA256SUMS", "reassemble-disk.iso.sh", "reassemble-disk.iso.bat"};
        // The whole file's line comes first in SHA256SUMS, followed by one line per part in index
        // order, each as digest, two spaces, then name.
        std::string expected_sums = fmt::format("{}  disk.iso\n", digest_of(source));
        std::string joined;
        size_t offset = 0;
        for (size_t i = 0; i < row.part_sizes.size(); ++i) {
            std::string name = part_name("disk.iso", i);
            std::string part = read_text(out / name);
            // Each part must equal its own slice of the source: offset advances by the expected
            // size, so with sizes 4, 4, 4, 1 the last part is source[12..13).
            EXPECT_EQ(part, source.substr(offset, row.part_sizes[i])) << name;
            offset += row.part_sizes[i];
            joined += part;
            expected_paths.push_back((out / name).string());
            expected_files.insert(name);
            expected_sums += fmt::format("{}  {}\n", digest_of(part), name);
        }
        EXPECT_EQ(joined, source);
        // The returned paths list only the parts, in order, and not the checksum file or the
        // scripts.
        EXPECT_EQ(*paths, expected_paths);
        EXPECT_EQ(read_text(out / "SHA256SUMS"), expected_sums);
        // names_in compares the entire folder, so any extra or stray file fails the row.
        EXPECT_EQ(names_in(out), expected_files);
    }
}

TEST(ChunkFile, AnswersTheSamePathsWhetherOrNotTheFolderEndsWithASeparator) {
    TempDir tmp;
    write_text(tmp / "a.bin", "abcdef");
    // Both runs write into the same folder, and the second replaces the first's two parts. Each
    // must report paths joined by a single separator.
    auto plain = chunk_file((tmp / "a.bin").string(), 4, (tmp / "out").string());
    auto trailing = chunk_file((tmp / "a.bin").string(), 4, (tmp / "out").string() + "/");
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(trailing) << trailing.error();
    std::vector<std::string> expected = {(tmp / "out" / "a.bin.part-000").string(),
                                         (tmp / "out" / "a.bin.part-001").string()};
    EXPECT_EQ(*plain, expected);
    EXPECT_EQ(*trailing, expected);
}

std::vector<std::string> split_lines(const std::string& text, const std::string& end) {
    // Cuts text at each occurrence of `end` and drops the separator itself, so "a\r\nb\r\n" split
    // on "\r\n" gives a and b.
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t next; (next = text.find(end, pos)) != std::string::npos; pos = next + end.size())
        lines.push_back(text.substr(pos, next - pos));
    // The text must finish with `end`; a trailing fragment is left out of the result and flagged
    // here.
    EXPECT_EQ(pos, text.size()) << "text after the last line end";
    return lines;
}

// The quoted words of a batch line ("a"+"b" "c" gives a, b, c), percent signs undoubled.
std::vector<std::string> quoted_words(const std::string& line) {
    // Each pass takes the text between an opening quote and the next quote, then resumes after the
    // closing one. Text outside the quotes, such as +, spaces or copy options, is skipped, so
    // quotes are expected in pairs.
    std::vector<std::string> words;
    for (size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open)) {
        size_t close = line.find('"', open + 1);
        std::string word = line.substr(open + 1, close - open - 1);
        // Undoes the batch doubling of percent signs, so 50%% becomes 50%. Resuming at at + 1
        // makes %%%% come out as %%, not %.
        for (size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1)) word.erase(at, 1);
        words.push_back(word);
        open = close + 1;
    }
    return words;
}

// What the batch script of `name` in `dir` joins, done as cmd.exe does its lines: every
// part checked first, the first "copy /y /b" making the file from its sources, each
// further one appending its sources to the file it names first, each followed by its
// error check, all before the checksum step. The script's lines are held to cmd.exe's
// length limit on the way.
std::string joined_by_batch_script(const fs::path& dir, const std::string& name) {
    // Lines must end in CRLF, as in the expected batch text, because a bare LF leaves a trailing
    // fragment that split_lines flags.
    const auto lines = split_lines(read_text(dir / ("reassemble-" + name + ".bat")), "\r\n");
    EXPECT_GE(lines.size(), 3u);
    // With delayed expansion off, a ! in a file name stays literal in the lines that follow.
    EXPECT_EQ(lines[1], "setlocal DisableDelayedExpansion");
    std::string joined;
    // copied turns true at the first copy line and verified at the first certutil line. Together
    // they enforce the order: existence checks, then copies, then the checksum step.
    bool copied = false, verified = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // The length bound applies to every line of the script, not only to the copy lines.
        EXPECT_LT(line.size(), 8191u) << "line " << i + 1;
        // Each existence check must come before any copy, and the part it names must really be in
        // the folder.
        if (line.starts_with("if not exist ")) {
            EXPECT_FALSE(copied) << "a part is checked after the joining began";
            EXPECT_TRUE(fs::exists(dir / quoted_words(line).at(0))) << line;
        }
        if (line.starts_with("certutil ")) verified = true;
        if (!line.starts_with("copy /y /b ")) continue;
        EXPECT_FALSE(verified) << "a copy after the checksum step";
        // Every copy must be followed at once by its error check; at() throws if a copy is the
        // script's last line.
        EXPECT_EQ(lines.at(i + 1), "if errorlevel 1 goto failed");
        auto words = quoted_words(line);
        // In the first copy the last quoted word is the destination, so it is dropped and the
        // remaining words are the sources. joined is cleared because /y overwrites the file.
        if (!copied) {
            EXPECT_EQ(words.back(), name) << "the first batch makes the file";
            words.pop_back();
            joined.clear();
        } else {
            // Later copies name the file first, joined by + to the parts they append, and name it
            // nowhere else as a quoted word followed by a space. Only that first word is dropped.
            EXPECT_EQ(words.front(), name) << "a further batch appends to the file";
            EXPECT_EQ(line.find('"' + name + "\" "), std::string::npos) << "no destination but the first name";
            words.erase(words.begin());
        }
        copied = true;
        // The named parts are read from disk rather than run through copy, so the result is what
        // the batches give when done in order.
        for (const auto& part : words) joined += read_text(dir / part);
    }
    // A script with no certutil line fails here.
    EXPECT_TRUE(verified);
    return joined;
}

TEST(ChunkFile, WritesAThousandPartsAndRefusesOneMoreBeforeWritingAnything) {
    TempDir tmp;
    write_text(tmp / "k.bin", sample_bytes(1000));
    // One byte per part over 1000 bytes gives exactly 1000 parts, numbered 000 to 999, which the
    // three-digit names still cover.
    auto thousand = chunk_file((tmp / "k.bin").string(), 1, (tmp / "ok").string());
    ASSERT_TRUE(thousand) << thousand.error();
    ASSERT_EQ(thousand->size(), 1000u);
    EXPECT_EQ(thousand->back(), (tmp / "ok" / "k.bin.part-999").string());
    // cmd.exe takes no line of 8,191 characters or more: the parts are joined in batches,
    // and the batches, done in order, give the file.
    EXPECT_EQ(joined_by_batch_script(tmp / "ok", "k.bin"), sample_bytes(1000));

    // 1001 bytes at one byte per part would need 1001 parts, one over the limit the message names.
    // The refusal must come before the output folder is created.
    write_text(tmp / "k.bin", sample_bytes(1001));
    auto refused = chunk_file((tmp / "k.bin").string(), 1, (tmp / "refused").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("Chunk size 1 is too small: {} would be split into more than 1000 parts",
                          (tmp / "k.bin").string()));
    EXPECT_FALSE(fs::exists(tmp / "refused"));
}

TEST(ChunkFile, RefusesBadInputWithItsOwnMessageAndCreatesNothing) {
    TempDir tmp;
    fs::create_directories(tmp / "src");
    // These files really exist, so each refusal below comes from the name check and not from a
    // missing file.
    const std::vector<std::string> odd_names = {"a\"b.iso", "line\nbreak.iso", "tab\t.iso", "next\u0085line.iso",
                                                "del\x7f.iso", "line\u2028sep.iso", "-", "SHA256SUMS"};
    for (const auto& name : odd_names) write_text(tmp / "src" / name, "data");
    write_text(tmp / "src" / "fine.iso", "data");
    const std::string src = (tmp / "src").string();

    struct Row {
        const char* name;
        std::string file_path;
        uint64_t chunk;
        std::string error;
    };
    const Row rows[] = {
        {"a missing file", src + "/missing.iso", 4, "File does not exist: " + src + "/missing.iso"},
        {"a path with a NUL", std::string("/etc/passwd\0x", 13), 4,
         "File does not exist: " + std::string("/etc/passwd\0x", 13)},
        {"the root folder has no last component", "/", 4, "Invalid file path"},
        {"a path ending in a parent step", src + "/..", 4, "Invalid file path"},
        {"a chunk size of zero", src + "/fine.iso", 0, "Chunk size must be greater than zero"},
        {"a name with a double quote", src + "/" + odd_names[0], 4,
         "File name \"a\\\"b.iso\" cannot be used in a reassembly script"},
        {"a name with a line break", src + "/" + odd_names[1], 4,
         "File name \"line\\nbreak.iso\" cannot be used in a reassembly script"},
        {"a name with a tab", src + "/" + odd_names[2], 4,
         "File name \"tab\\t.iso\" cannot be used in a reassembly script"},
        {"a name with a C1 control", src + "/" + odd_names[3], 4,
         "File name \"next\\u{85}line.iso\" cannot be used in a reassembly script"},
        {"a name with DEL", src + "/" + odd_names[4], 4,
         "File name \"del\\u{7f}.iso\" cannot be used in a reassembly script"},
        {"a name with a line separator", src + "/" + odd_names[5], 4,
         "File name \"line\\u{2028}sep.iso\" cannot be listed in SHA256SUMS: its name holds the line separator "
         "\\u{2028}"},
        // Its line would have `sha256sum -c` read standard input (and hang on a terminal).
        {"a name that is a dash", src + "/-", 4,
         "File name \"-\" cannot be listed in SHA256SUMS: `sha256sum -c` reads standard input in place of a file "
         "named -"},
        {"the checksum file's own name", src + "/SHA256SUMS", 4,
         "File name \"SHA256SUMS\" cannot be split: the parts' own SHA256SUMS would take its place (rename the file "
         "first)"},
        // Neither has bytes to split: /dev/zero would give parts without end.
        {"a folder", src, 4, src + " is a folder, not a regular file"},
        {"an endless device", "/dev/zero", 4, "/dev/zero is a character device, not a regular file"},
    };
    // Every row uses the same output folder, and it must still not exist afterwards, so no refusal
    // may create it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = chunk_file(row.file_path, row.chunk, (tmp / "out").string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
        EXPECT_FALSE(fs::exists(tmp / "out"));
    }
}

TEST(ChunkFile, ReportsTheBareOperatingSystemErrorOfAFailedFileStep) {
    TempDir tmp;
    write_text(tmp / "a.iso", "data");
    // blocker is a regular file, so creating blocker/out fails because a path step is not a
    // folder.
    write_text(tmp / "blocker", "a file where a folder should be");

    struct Row {
        const char* name;
        fs::path file_path;
        fs::path output_dir;
        std::string error;
    };
    const Row rows[] = {
        {"the output folder cannot be created", tmp / "a.iso", tmp / "blocker" / "out",
         "Not a directory (os error 20)"},
    };
    // The message carries only the system's text and error number, with no path or step name
    // around it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The chunk size plays no part here, since the failure comes before any splitting.
        auto result = chunk_file(row.file_path.string(), 1 << 20, row.output_dir.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
    }
}

TEST(ChunkFile, RemovesStalePartsOfTheSameNameAndNothingElse) {
    TempDir tmp;
    write_text(tmp / "x.iso", sample_bytes(12));
    fs::path out = tmp / "out";
    // The first run leaves x.iso.part-000 to part-002.
    ASSERT_TRUE(chunk_file((tmp / "x.iso").string(), 4, out.string()));
    write_text(tmp / "target", "not a part");
    // A symlink named like a part; the cleanup may remove the link but must not follow it to its
    // target.
    fs::create_symlink(tmp / "target", out / "x.iso.part-777");
    fs::create_directories(out / "x.iso.part-folder");
    write_text(out / "other.iso.part-000", "other");
    write_text(out / "x.iso.partial", "partial");

    // At chunk 100 the 12 bytes fit in one part, so part-001, part-002 and the link part-777 are
    // stale and must go.
    auto paths = chunk_file((tmp / "x.iso").string(), 100, out.string());
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, std::vector<std::string>{(out / "x.iso.part-000").string()});
    // Kept: a folder that matches the part prefix, another file's part, and x.iso.partial, which
    // shares the name only without the dash.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"x.iso.part-000", "x.iso.part-folder", "other.iso.part-000",
                                                      "x.iso.partial", "SHA256SUMS", "reassemble-x.iso.sh",
                                                      "reassemble-x.iso.bat"}));
    // Removing the link left its target as it was.
    EXPECT_EQ(read_text(tmp / "target"), "not a part");
    // part-000 now holds all 12 bytes, not the four from the first run.
    EXPECT_EQ(read_text(out / "x.iso.part-000"), sample_bytes(12));
}

TEST(ChunkFile, KeepsTheOldPartsWhenTheSourceIsNoFileToRead) {
    TempDir tmp;
    write_text(tmp / "s.iso", sample_bytes(8));
    fs::path out = tmp / "out";
    ASSERT_TRUE(chunk_file((tmp / "s.iso").string(), 4, out.string()));
    // A socket in the source's place: there is nothing to read, and the old parts stay.
    fs::remove(tmp / "s.iso");
    // Binding the socket puts a socket file at the source's path. It stays bound during the call
    // so the command meets a socket and not a missing file.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (tmp / "s.iso").string();
    // sun_path has a fixed size; addr is zero-filled, so a path shorter than it stays
    // NUL-terminated after the copy.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto result = chunk_file(sock_path, 4, out.string());
    ::close(sock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), sock_path + " is a socket, not a regular file");
    // The refusal came before the stale-part cleanup, so both old parts are still there.
    EXPECT_TRUE(fs::exists(out / "s.iso.part-000"));
    EXPECT_TRUE(fs::exists(out / "s.iso.part-001"));
}

TEST(ChunkFile, RefusesASourceThatIsAFileTheRunWritesAndTouchesNothing) {
    struct Row {
        const char* name;
        // Makes the source in `out` (which an earlier run filled); gives its path and the
        // output file it is.
        std::function<std::pair<fs::path, fs::path>(const fs::path& tmp, const fs::path& out)> source;
    };
    // Both rows make the source the same file as one this run would write: a symlink that resolves
    // to SHA256SUMS, or a hard link that shares the source's inode under a stale part name.
    const Row rows[] = {
        {"a link elsewhere to the checksum file",
         [](const fs::path& tmp, const fs::path& out) {
             fs::create_symlink(out / "SHA256SUMS", tmp / "sums");
             return std::pair{tmp / "sums", out / "SHA256SUMS"};
         }},
        {"a second name of the source among the stale parts",
         [](const fs::path& tmp, const fs::path& out) {
             fs::create_hard_link(tmp / "x.iso", out / "x.iso.part-009");
             return std::pair{tmp / "x.iso", out / "x.iso.part-009"};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path out = tmp / "out";
        write_text(tmp / "x.iso", sample_bytes(12));
        ASSERT_TRUE(chunk_file((tmp / "x.iso").string(), 4, out.string()));
        // source is the path handed to the command; written is the output file it turns out to be,
        // which the message must name.
        auto [source, written] = row.source(tmp.path(), out);
        const std::string before = read_text(source);
        auto listing = names_in(out);

        auto result = chunk_file(source.string(), 4, out.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("{} is {}, a file this run would overwrite; choose another output folder",
                                              source.string(), written.string()));
        // Neither the source bytes nor the folder listing may change, so even the stale part-009
        // is left in place.
        EXPECT_EQ(read_text(source), before);
        EXPECT_EQ(names_in(out), listing);
    }
}

// Two files split into one folder: each reassembly checks its own file, and the whole
// list checks both, also after the first is split again with another part size.
TEST(ChunkFile, KeepsTheLinesOfOtherFilesSplitIntoTheSameFolder) {
    TempDir tmp;
    const fs::path out = tmp / "out";
    // "a.iso" as a pattern would meet "a_iso" too.
    const std::string first = sample_bytes(10), second = sample_bytes(7) + "x";
    write_text(tmp / "a.iso", first);
    write_text(tmp / "a_iso", second);
    // A list that already holds another file's line and a line in no checksum form; both must
    // survive every later run unchanged and first.
    write_text(out / "SHA256SUMS", digest_of("notes") + "  notes.txt\nsomeone's own line\n");
    write_text(out / "notes.txt", "notes");
    ASSERT_TRUE(chunk_file((tmp / "a.iso").string(), 4, out.string()));
    ASSERT_TRUE(chunk_file((tmp / "a_iso").string(), 3, out.string()));
    // a.iso is split again at six, so its old block of three parts at four is replaced. The new
    // block goes after a_iso's, as the expected text shows.
    ASSERT_TRUE(chunk_file((tmp / "a.iso").string(), 6, out.string()));

    std::string expected = digest_of("notes") + "  notes.txt\nsomeone's own line\n";
    // second is 8 bytes at chunk 3, giving parts of 3, 3 and 2 bytes; first is 10 bytes at 6,
    // giving 6 and 4.
    expected += fmt::format("{}  a_iso\n{}  a_iso.part-000\n{}  a_iso.part-001\n{}  a_iso.part-002\n", digest_of(second),
                            digest_of(second.substr(0, 3)), digest_of(second.substr(3, 3)), digest_of(second.substr(6)));
    expected += fmt::format("{}  a.iso\n{}  a.iso.part-000\n{}  a.iso.part-001\n", digest_of(first),
                            digest_of(first.substr(0, 6)), digest_of(first.substr(6)));
    EXPECT_EQ(read_text(out / "SHA256SUMS"), expected);
    for (const std::string name : {"a.iso", "a_iso"}) {
        SCOPED_TRACE(name);
        auto run = common::run_process(
            {.argv = {"/bin/sh", "-c", "cd \"$1\" && exec /bin/sh \"$2\"", "sh", out.string(), "reassemble-" + name + ".sh"}});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->stdout_bytes << run->stderr_bytes;
        // A single "name: OK" line shows the grep pattern picked only the whole file's line. The
        // escaped dot keeps a.iso from matching a_iso, and the $ anchor keeps it from matching the
        // part lines.
        EXPECT_EQ(run->stdout_bytes, name + ": OK\n");
        EXPECT_EQ(joined_by_batch_script(out, name), name == "a.iso" ? first : second);
    }
    // A list whose line cannot be kept safely is refused before anything is written.
    fs::remove(out / "SHA256SUMS");
    // A folder where SHA256SUMS should be means the existing lines cannot be read and kept.
    fs::create_directory(out / "SHA256SUMS");
    auto refused = chunk_file((tmp / "a.iso").string(), 4, out.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (out / "SHA256SUMS").string() + " is a folder, not a regular file");
    // The part from the last successful run still holds its four bytes, so the refused run rewrote
    // nothing.
    EXPECT_EQ(read_text(out / "a.iso.part-001"), first.substr(6));
}

TEST(ChunkFile, AnEmptyOutputFolderIsTheWorkingFolder) {
    TempDir tmp;
    write_text(tmp / "w.iso", "abcdef");
    const fs::path old = fs::current_path();
    // The working folder is restored right after the call and before any ASSERT can return early,
    // so later tests do not run inside a removed temp folder.
    fs::current_path(tmp.path());
    auto paths = chunk_file("w.iso", 4, "");
    fs::current_path(old);
    ASSERT_TRUE(paths) << paths.error();
    // Paths come back relative, with no leading "./", when the output folder is empty.
    EXPECT_EQ(*paths, (std::vector<std::string>{"w.iso.part-000", "w.iso.part-001"}));
    EXPECT_EQ(read_text(tmp / "w.iso.part-001"), "ef");
    // Skipping the first 64 characters drops the whole file's hex digest and keeps the rest of its
    // line and the part lines.
    EXPECT_EQ(read_text(tmp / "SHA256SUMS").substr(64), "  w.iso\n" + digest_of("abcd") + "  w.iso.part-000\n" +
                                                            digest_of("ef") + "  w.iso.part-001\n");
}

TEST(ChunkFile, GivesTheShellScriptExactly0755AndTheOtherFilesTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(fmt::format("umask {:03o}", mask));
        TempDir tmp;
        write_text(tmp / "m.iso", "abc");
        // The umask is changed only around the call and restored at once, so later tests see the
        // process's own mask.
        mode_t old = ::umask(mask);
        auto paths = chunk_file((tmp / "m.iso").string(), 2, (tmp / "out").string());
        ::umask(old);
        ASSERT_TRUE(paths) << paths.error();
        // The shell script is 0755 whatever the mask is, even 077 or 0.
        EXPECT_EQ(mode_of(tmp / "out" / "reassemble-m.iso.sh"), 0755u);
        for (const char* name : {"m.iso.part-000", "m.iso.part-001", "SHA256SUMS", "reassemble-m.iso.bat"})
            EXPECT_EQ(mode_of(tmp / "out" / name), 0666u & ~mask) << name;
        // The created folder also follows the mask: 0777 & ~022 gives 0755.
        EXPECT_EQ(mode_of(tmp / "out"), 0777u & ~mask);
    }
}

TEST(ChunkFile, WritesTheScriptsLineForLine) {
    TempDir tmp;
    write_text(tmp / "disk.iso", "abcdef");
    ASSERT_TRUE(chunk_file((tmp / "disk.iso").string(), 4, (tmp / "out").string()));
    // The cat glob expands in name order, which the three-digit part names keep the same as index
    // order.
    EXPECT_EQ(read_text(tmp / "out" / "reassemble-disk.iso.sh"),
              "#!/bin/sh\n"
              "# Reassemble disk.iso from its parts, then verify the checksum.\n"
              "cat \"disk.iso\".part-* > \"disk.iso\"\n"
              "if command -v sha256sum >/dev/null 2>&1; then\n"
              "  grep -E '[ *]disk\\.iso$' SHA256SUMS | sha256sum -c -\n"
              "elif command -v shasum >/dev/null 2>&1; then\n"
              "  grep -E '[ *]disk\\.iso$' SHA256SUMS | shasum -a 256 -c -\n"
              "else\n"
              "  echo \"sha256sum or shasum not found, please check digest manually\"\n"
              "fi\n");
    EXPECT_EQ(read_text(tmp / "out" / "reassemble-disk.iso.bat"),
              "@echo off\r\n"
              "setlocal DisableDelayedExpansion\r\n"
              "echo Reassembling disk.iso...\r\n"
              "if not exist \"disk.iso.part-000\" goto missing\r\n"
              "if not exist \"disk.iso.part-001\" goto missing\r\n"
              "copy /y /b \"disk.iso.part-000\"+\"disk.iso.part-001\" \"disk.iso\"\r\n"
              "if errorlevel 1 goto failed\r\n"
              "echo Verifying checksum...\r\n"
              "certutil -hashfile \"disk.iso\" SHA256\r\n"
              "echo Please verify the hash matches the one in SHA256SUMS:\r\n"
              "findstr /C:\"disk.iso\" SHA256SUMS\r\n"
              "exit /b 0\r\n"
              ":missing\r\n"
              "echo A part of disk.iso is missing from this folder; nothing was joined. 1>&2\r\n"
              "exit /b 1\r\n"
              ":failed\r\n"
              "echo Joining the parts of disk.iso failed; its checksum was not verified. 1>&2\r\n"
              "exit /b 1\r\n");
}

TEST(ChunkFile, EscapesTheNameForEachPlaceInTheScripts) {
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> sh_lines;   // lines 3, 5 and 7
        std::vector<std::string> bat_lines;  // the echo, copy, certutil and findstr lines
    };
    const Row rows[] = {
        {"shell quoting and regular-expression characters", "it's $HOME `id` \\ x+y(1)[a]{2}^?*|.iso",
         {"cat \"it's \\$HOME \\`id\\` \\\\ x+y(1)[a]{2}^?*|.iso\".part-* > "
          "\"it's \\$HOME \\`id\\` \\\\ x+y(1)[a]{2}^?*|.iso\"",
          "  grep -E '[ *]it'\\''s \\$HOME `id` \\\\ x\\+y\\(1\\)\\[a]\\{2}\\^\\?\\*\\|\\.iso$' SHA256SUMS | sha256sum -c -",
          "  grep -E '[ *]it'\\''s \\$HOME `id` \\\\ x\\+y\\(1\\)\\[a]\\{2}\\^\\?\\*\\|\\.iso$' SHA256SUMS | shasum -a 256 -c -"},
         {"echo Reassembling it's $HOME `id` \\ x+y(1)[a]{2}^^?*^|.iso...",
          "copy /y /b \"it's $HOME `id` \\ x+y(1)[a]{2}^?*|.iso.part-000\" \"it's $HOME `id` \\ x+y(1)[a]{2}^?*|.iso\"",
          "certutil -hashfile \"it's $HOME `id` \\ x+y(1)[a]{2}^?*|.iso\" SHA256",
          "findstr /C:\"it's $HOME `id` \\ x+y(1)[a]{2}^?*|.iso\" SHA256SUMS"}},
        {"batch percent signs and operators", "50% r&d <v>.iso",
         {"cat \"50% r&d <v>.iso\".part-* > \"50% r&d <v>.iso\"",
          "  grep -E '[ *]50% r&d <v>\\.iso$' SHA256SUMS | sha256sum -c -",
          "  grep -E '[ *]50% r&d <v>\\.iso$' SHA256SUMS | shasum -a 256 -c -"},
         {"echo Reassembling 50%% r^&d ^<v^>.iso...",
          "copy /y /b \"50%% r&d <v>.iso.part-000\" \"50%% r&d <v>.iso\"",
          "certutil -hashfile \"50%% r&d <v>.iso\" SHA256",
          "findstr /C:\"50%% r&d <v>.iso\" SHA256SUMS"}},
        {"a leading dash is kept from cat's options", "-rf.iso",
         {"cat \"./-rf.iso\".part-* > \"-rf.iso\"",
          "  grep -E '[ *]-rf\\.iso$' SHA256SUMS | sha256sum -c -",
          "  grep -E '[ *]-rf\\.iso$' SHA256SUMS | shasum -a 256 -c -"},
         {"echo Reassembling -rf.iso...",
          "copy /y /b \"-rf.iso.part-000\" \"-rf.iso\"",
          "certutil -hashfile \"-rf.iso\" SHA256",
          "findstr /C:\"-rf.iso\" SHA256SUMS"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        write_text(tmp / row.file, "abc");
        ASSERT_TRUE(chunk_file((tmp / row.file).string(), 4, (tmp / "out").string()));
        auto sh = split_lines(read_text(tmp / "out" / ("reassemble-" + row.file + ".sh")), "\n");
        // Three bytes at chunk 4 give one part, so the shell script has 10 lines and the batch
        // script 17: one existence check and one copy.
        ASSERT_EQ(sh.size(), 10u);
        EXPECT_EQ((std::vector<std::string>{sh[2], sh[4], sh[6]}), row.sh_lines);
        auto bat = split_lines(read_text(tmp / "out" / ("reassemble-" + row.file + ".bat")), "\r\n");
        ASSERT_EQ(bat.size(), 17u);
        EXPECT_EQ((std::vector<std::string>{bat[2], bat[4], bat[7], bat[9]}), row.bat_lines);
        // The batch copy, once %% is undone, must still name files that exist and join to the
        // source.
        EXPECT_EQ(joined_by_batch_script(tmp / "out", row.file), "abc");
    }
}

TEST(ChunkFile, NamesTheFilesWithTheNameMadeValidText) {
    TempDir tmp;
    // 0xFF is not valid UTF-8; the source is read under its real name, but every output name
    // carries U+FFFD in its place.
    write_text(tmp / "caf\xff.iso", "abc");
    auto paths = chunk_file((tmp / "caf\xff.iso").string(), 4, (tmp / "out").string());
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, std::vector<std::string>{(tmp / "out" / "caf\uFFFD.iso.part-000").string()});
    EXPECT_TRUE(fs::exists(tmp / "out" / "reassemble-caf\uFFFD.iso.sh"));
    EXPECT_TRUE(read_text(tmp / "out" / "SHA256SUMS").ends_with("  caf\uFFFD.iso.part-000\n"));
}

// Runs `script` with `shell` in `dir`, finding programs only in `path_dir`.
common::ProcessOutput run_script(const std::string& shell, const fs::path& dir, const std::string& script,
                                 const fs::path& path_dir) {
    // $0 is the shell itself, so after the cd, exec runs the script under that same shell. PATH
    // holds only path_dir, so only the listed tools can be found. A failed launch is recorded and
    // a default ProcessOutput is returned.
    auto out = common::run_process({
        .argv = {shell, "-c", "cd \"$1\" && exec \"$0\" \"$2\"", shell, dir.string(), script},
        .env_overrides = {{"PATH", path_dir.string()}},
    });
    EXPECT_TRUE(out) << out.error();
    return out ? *out : common::ProcessOutput{};
}

TEST(ChunkFile, ReassemblyScriptRebuildsTheFileUnderEveryShellAndDigestTool) {
    const std::vector<std::string> names = {
        "disk.iso",   "a$(touch PWNED)'b.iso", "a`touch PWNED`b.iso", "-rf.iso",   "x+y(1).iso",
        "[a].iso",    "*.iso",                 "back\\slash $HOME.iso", "caf\u00e9 100%.iso",
    };
    struct Tools {
        const char* name;
        std::vector<std::string> programs;
        // checks tells whether a digest tool is on the PATH, which decides between the "OK" line
        // and the not-found notice.
        bool checks;
    };
    // touch is on every PATH so that an injected command would really leave its mark.
    const Tools tool_sets[] = {
        {"sha256sum", {"cat", "grep", "touch", "sha256sum"}, true},
        {"shasum only", {"cat", "grep", "touch", "shasum"}, true},
        {"neither tool", {"cat", "grep", "touch"}, false},
    };
    TempDir tmp;
    // Each tool set gets its own bin folder, holding just the programs listed for it.
    for (const auto& tools : tool_sets)
        test::make_path_dir(tmp / "bin" / tools.name, tools.programs);
    // Five parts of uneven content: a glob in the wrong order changes the digest.
    const std::string source = sample_bytes(5 * 70000 - 123);

    for (const auto& name : names) {
        fs::path src = tmp / "src";
        fs::path out = tmp / "out";
        fs::remove_all(src);
        fs::remove_all(out);
        fs::create_directories(src);
        write_text(src / name, source);
        auto paths = chunk_file((src / name).string(), 70000, out.string());
        ASSERT_TRUE(paths) << name << ": " << paths.error();
        ASSERT_EQ(paths->size(), 5u);

        // Every name is joined under both shells with each tool set, six runs per name.
        for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
            for (const auto& tools : tool_sets) {
                SCOPED_TRACE(fmt::format("{} with {} under {}", name, tools.name, shell));
                // The joined file is removed first, so each run must create it anew rather than
                // pass on an earlier result.
                fs::remove(out / name);
                auto run = run_script(shell, out, "reassemble-" + name + ".sh", tmp / "bin" / tools.name);
                EXPECT_TRUE(run.status.success()) << run.status.text() << "\n" << run.stderr_bytes;
                EXPECT_EQ(run.stdout_bytes, tools.checks ? name + ": OK\n"
                                                         : "sha256sum or shasum not found, please check digest "
                                                           "manually\n");
                // stderr must be empty, so even a leading dash or a glob character in the name
                // draws no warning from cat or grep.
                EXPECT_EQ(run.stderr_bytes, "");
                EXPECT_EQ(read_text(out / name), source);
                // PWNED appears only if a $( ) or backtick in a name ran as a command.
                EXPECT_FALSE(fs::exists(out / "PWNED"));
            }
        }
        // After all the runs, the whole list is checked with sha256sum on the normal PATH,
        // covering the joined file and every part under their escaped-free names.
        auto all = common::run_process({.argv = {"/bin/sh", "-c", "cd \"$1\" && sha256sum -c SHA256SUMS", "sh",
                                                 out.string()}});
        ASSERT_TRUE(all) << all.error();
        EXPECT_TRUE(all->status.success()) << name << ": " << all->stdout_bytes << all->stderr_bytes;
    }
}

}  // namespace
}  // namespace baydock::commands
