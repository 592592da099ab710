/*
 * Tests the mastering of a bundle folder into an ISO: the volume label, compression of images.tar
 * by pigz, then gzip, then a built-in stream, the choice of xorriso, genisoimage or mkisofs, and
 * the streaming and moving of the image into place. Most tests point PATH at a bin folder that
 * holds only the chosen real tools, or shell scripts that log their arguments or fail on purpose,
 * so each fallback can be forced. The readers used to check the results (gzip, sha256sum, isoinfo,
 * xorriso, python3) are looked up apart from the tools under test. Process-wide state (PATH,
 * SOURCE_DATE_EPOCH, umask, working folder, file size limit) is changed only inside scopes that
 * restore it.
 */
#include "bundle/iso_master.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::make_path_dir;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Message expected when none of the three ISO tools starts; compare with the failure kind in the
// test without any ISO tool.
const std::string kNoTool = "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)";
// Built with an explicit length because the bytes contain NULs, at which a literal taken as a C
// string would stop.
const std::string kBuiltInHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// The standard tools the checks read results with, found before a test narrows PATH.
struct Readers {
    // Each program is looked up once, when readers() first builds this struct.
    std::string xorriso = test::find_program("xorriso");
    std::string isoinfo = test::find_program("isoinfo");
    std::string gzip = test::find_program("gzip");
    std::string sha256sum = test::find_program("sha256sum");
    std::string python3 = test::find_program("python3");
};
// A function-local static, so the lookups run on the first call and are reused by every later
// call.
const Readers& readers() {
    static const Readers r;
    return r;
}

// A process that cannot start is recorded as a test failure, but the caller still gets an output
// to check, with the other fields at their defaults, so its own checks fail instead of the test
// stopping on an error value.
common::ProcessOutput run(std::vector<std::string> argv) {
    auto out = common::run_process(common::ProcessOptions{.argv = std::move(argv)});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : common::ProcessOutput{.status = {true, -1, false}};
}

// Tar-like bytes that compress the way real archives do: headers, text and numbers.
std::string archive_payload() {
    // Deterministic, so a decompressed archive can be compared byte for byte with a fresh call.
    // For i = 1 it adds "usr/share/doc/pkg1/changelog0017357" (7919 in octal, padded to 7 digits)
    // and "version 1.1.1 built 1700000037 bytes 1".
    std::string out;
    for (int i = 0; i < 4000; ++i) {
        out += fmt::format("usr/share/doc/pkg{}/changelog{:07o}\n", i % 97, i * 7919);
        out += fmt::format("version {}.{}.{} built {} bytes {}\n", i % 5, i % 13, i % 101, 1700000000 + i * 37, i * i % 65521);
    }
    return out;
}

// Builds a manifest with images entries; the first entry has no leading comma. With images = 2 the
// refs are registry.example/app:0 and app:1, and each digest is its index zero-padded to 64
// digits. kind goes in unescaped.
std::string manifest_json(const std::string& kind, int images) {
    std::string list;
    for (int i = 0; i < images; ++i)
        list += fmt::format("{}{{\"ref\": \"registry.example/app:{}\", \"digest\": \"sha256:{:064}\"}}", i ? ", " : "", i, i);
    // Doubled braces are literal braces in fmt, so only the {} placeholders take kind and list.
    return fmt::format(
        "{{\n  \"schema_version\": 1,\n  \"version\": \"2.4.0\",\n  \"kind\": \"{}\",\n  \"profiles\": [],\n"
        "  \"storage\": \"disabled\",\n  \"images\": [{}],\n  \"builder\": {{\"name\": \"ov-baydock\", \"version\": \"0.1.8\"}}\n}}\n",
        kind, list);
}

// A full bundle as a build leaves it: manifest, digest list, configuration, images.tar.
void write_full_bundle(const fs::path& dir) {
    // Kind "full" with one image is the case where images.tar is required, so the bundle must
    // carry it.
    write_text(dir / "bundle-manifest.json", manifest_json("full", 1));
    write_text(dir / "image-digests.tsv", "registry.example/app:0\n");
    write_text(dir / "config" / "app.env", "MODE=offline\n");
    write_text(dir / "images.tar", archive_payload());
}

// Sets mode 0755 outright, so the script is executable whatever the umask.
fs::path write_script(const fs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path;
}

// A stand-in that logs its arguments, one per line, and succeeds. The probe's start
// without arguments is not logged.
fs::path logging_tool(const fs::path& bin, const std::string& name, const std::string& extra = "") {
    // The log is overwritten on each run, so it holds the last run's arguments, and its existence
    // means the tool was run with arguments. extra runs after the log is written.
    return write_script(bin / name, fmt::format("[ \"$#\" -eq 0 ] && exit 0\n"
                                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n{}",
                                                (bin / (name + ".log")).string(), extra));
}

// A gzip tool that answers its version probe, then fails after writing broken output.
fs::path failing_compressor(const fs::path& bin, const std::string& name) {
    // Answering --version makes the probe count the tool as usable, so the compression really goes
    // through it and then fails; the log shows what it was given.
    return write_script(bin / name, fmt::format("[ \"$1\" = --version ] && exit 0\n"
                                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n"
                                                "printf broken\nexit 1\n",
                                                (bin / (name + ".log")).string()));
}

// Only lines ended by '\n' are kept: "a\nb" gives {"a"}, and empty text gives no lines.
std::vector<std::string> lines_of_text(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// The file is read through read_text, then split by lines_of_text, so an unended last line is
// dropped the same way.
std::vector<std::string> lines_of(const fs::path& path) { return lines_of_text(read_text(path)); }

std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    // Folders are left out, so config/app.env appears but config does not; the sort makes the list
    // comparable to a fixed vector.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// gzip -t checks the CRC and framing first; the full decompression then proves the content is
// exactly the payload.
void expect_gzip_of_payload(const fs::path& gz) {
    auto tested = run({readers().gzip, "-t", gz.string()});
    EXPECT_TRUE(tested.status.success()) << tested.stderr_bytes;
    auto unpacked = run({readers().gzip, "-dc", gz.string()});
    // Compared with == inside EXPECT_TRUE, so a mismatch prints a short note, not both payloads.
    EXPECT_TRUE(unpacked.stdout_bytes == archive_payload()) << "decompressed bytes differ";
}

void expect_checksums_pass(const fs::path& dir) {
    // dir and the sha256sum path reach the script as $1 and $2 ("sh" fills $0), so no path is
    // spliced into shell text. The cd makes the names in SHA256SUMS resolve inside dir. --strict
    // makes a badly formatted line fail the check.
    auto check = run({"/bin/sh", "-c", "cd \"$1\" && \"$2\" -c --strict SHA256SUMS", "sh", dir.string(), readers().sha256sum});
    EXPECT_TRUE(check.status.success()) << check.stdout_bytes << check.stderr_bytes;
}

// Runs `work` with this process's file size limit at `limit` bytes, when given: writes
// past it fail with EFBIG the way a full disk fails them.
void with_file_size_limit(std::optional<rlim_t> limit, const std::function<void()>& work) {
    // Without a limit the work runs with the process left as it is.
    if (!limit) return work();
    struct rlimit old {}, limited {};
    // Only the soft limit is lowered; the saved limits are put back after the work.
    getrlimit(RLIMIT_FSIZE, &old);
    limited = old;
    limited.rlim_cur = *limit;
    // Ignored before the limit drops, so a write past it fails with EFBIG instead of the signal
    // ending the test process; the old handler is restored only after the limit is raised again.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    work();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}

// The process umask for the life of the object (every thread's: keep it to one test).
class ScopedUmask {
public:
    // umask returns the previous mask, which is kept and restored on destruction; copying is
    // deleted so the restore happens once.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

class ScopedCwd {
public:
    // Lets a test pass relative paths such as "-bundle" that resolve in the temporary folder; the
    // old folder comes back on destruction.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The expected labels show the rules: the text is upper-cased, each byte sequence that is not an
// ASCII letter or digit becomes one '_', one leading OV_OFFLINE_ is removed and the prefix is then
// added once, and the total is cut to 32. Forty letters give 11 + 21 = 32. Twenty a's then "éé"
// give 11 + 20 + 1 = 32, so the second é is dropped. ß and the fi ligature become two letters each
// when upper-cased.
TEST(IsoVolumeLabel, IsUpperCasedAsciiWithOnePrefixAndAtMost32Characters) {
    struct Row {
        std::string name, requested, label;
    };
    const std::vector<Row> rows = {
        {"release version", "release 2.4", "OV_OFFLINE_RELEASE_2_4"},
        {"dotted version", "1.4.2", "OV_OFFLINE_1_4_2"},
        {"prefix found after upper-casing", "ov_offline_site-a", "OV_OFFLINE_SITE_A"},
        {"only one prefix removed", "OV_OFFLINE_OV_OFFLINE_X", "OV_OFFLINE_OV_OFFLINE_X"},
        {"accented letter", "caf\u00e9", "OV_OFFLINE_CAF_"},
        {"one underscore per four-byte character", "a\U0001F600b", "OV_OFFLINE_A_B"},
        {"sharp s becomes two letters", "stra\u00dfe", "OV_OFFLINE_STRASSE"},
        {"ligature becomes letters", "\ufb01le", "OV_OFFLINE_FILE"},
        {"forty letters keep twenty-one", std::string(20, 'a') + std::string(20, 'b'),
         "OV_OFFLINE_" + std::string(20, 'A') + "B"},
        {"cut falls after a multi-byte character", std::string(20, 'a') + "\u00e9\u00e9", "OV_OFFLINE_" + std::string(20, 'A') + "_"},
        {"empty", "", "OV_OFFLINE_"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(iso_volume_label(row.requested), row.label);
        // Also checks each expected label against the 32-character limit, so a wrong table row
        // cannot pass.
        EXPECT_LE(row.label.size(), 32u);
    }
}

TEST(IsoMastering, MastersABundleWithEachRealToolAndTheMediaReadsBack) {
    // Each tool is required; a missing one fails the test instead of skipping it.
    for (const std::string tool : {"xorriso", "genisoimage", "mkisofs"}) {
        SCOPED_TRACE(tool);
        ASSERT_FALSE(test::find_program(tool).empty()) << tool << " is not installed (scripts/setup)";
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        const fs::path iso = tmp / "out.iso";
        write_full_bundle(bundle);
        // bin holds only the two compressors and this one ISO tool, so the tool chosen is the tool
        // under test.
        const fs::path bin = make_path_dir(tmp / "bin", {"pigz", "gzip", tool});
        Result<std::string> result;
        common::FileDigests known;
        {
            // PATH and the epoch are restored when the block ends, before the checks run the
            // readers.
            ScopedEnv path("PATH", bin.string());
            ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
            result = text_result(compile_bundle_iso(bundle.string(), iso.string(), "release 2.4", known));
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, fmt::format("ISO compiled successfully at {} using {} with volume label OV_OFFLINE_RELEASE_2_4",
                                       iso.string(), tool));
        // Compression replaces images.tar with images.tar.gz, so the archive must be gone.
        EXPECT_FALSE(fs::exists(bundle / "images.tar"));

        // The digests taken on the way are those of the files as they lie on disk; the
        // ISO's is taken only where it streamed in from xorriso.
        for (const fs::path& file : {bundle / "images.tar.gz", bundle / "SHA256SUMS", iso}) {
            SCOPED_TRACE(file.filename().string());
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            const auto digest = known.find(st);
            // A digest exists for the ISO only when xorriso streamed it; genisoimage and mkisofs
            // write the file themselves, so none was taken for it.
            ASSERT_EQ(digest.has_value(), file != iso || tool == "xorriso");
            if (digest) {
                // sha256sum prints the 64 hex digits first, then the name; only the digits are
                // compared.
                EXPECT_EQ(*digest, run({readers().sha256sum, file.string()}).stdout_bytes.substr(0, 64));
            }
        }
        if (tool == "xorriso") {
            // Streamed, the image is the one xorriso writes into a file by itself.
            const fs::path direct = tmp / "direct.iso";
            // With xorriso the output argument is "-" (see ArgumentListsDependOnTheTool), second
            // from last before the source folder; replacing it makes xorriso write the file
            // itself, with the program name put in front.
            auto args = iso_tool_arguments(tool, "OV_OFFLINE_RELEASE_2_4", "", bundle.string());
            args.insert(args.begin(), readers().xorriso);
            args[args.size() - 2] = direct.string();
            // The same epoch as the mastering run, so that the two images can match byte for byte.
            ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
            ASSERT_TRUE(run(args).status.success());
            EXPECT_TRUE(read_text(direct) == read_text(iso)) << "the streamed image differs";
        }

        auto info = run({readers().isoinfo, "-d", "-i", iso.string()});
        EXPECT_NE(info.stdout_bytes.find("Volume id: OV_OFFLINE_RELEASE_2_4\n"), std::string::npos) << info.stdout_bytes;

        const fs::path extracted = tmp / "extracted";
        // Extraction reads the Rock Ridge tree; the expected file list shows SHA256SUMS added and
        // images.tar replaced by images.tar.gz.
        auto extract = run({readers().xorriso, "-osirrox", "on", "-indev", iso.string(), "-extract", "/", extracted.string()});
        ASSERT_TRUE(extract.status.success()) << extract.stderr_bytes;
        EXPECT_EQ(files_under(extracted), (std::vector<std::string>{"SHA256SUMS", "bundle-manifest.json", "config/app.env",
                                                                     "image-digests.tsv", "images.tar.gz"}));
        expect_checksums_pass(extracted);
        expect_gzip_of_payload(extracted / "images.tar.gz");
    }
}

// Joliet, which Windows reads, changes some names that Rock Ridge keeps: the media still
// masters, and the warnings name exactly the files that SHA256SUMS cannot check there.
TEST(IsoMastering, WarnsOfEveryNameTheJolietTreeChanges) {
    TempDir tmp;
    const fs::path bundle = tmp / "bundle";
    write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
    // 110 characters, longer than the 103 that Joliet keeps, so the "-one" and "-two" names cut to
    // the same 103 L's.
    const std::string long_name(110, 'L');
    // Each name tests one Joliet rule: ':', '?', '*', ';', '\\' and the four-byte emoji become
    // '_', 104 N's are cut to 103, 103 M's fit, a folder named "sub:dir" renames both files inside
    // it, and the accented name under deep is kept.
    const std::vector<std::string> files = {"ok.txt",        "a:b.txt",           "a?c",         "a_c",
                                            "x*y;z\\w",      long_name + "-one",  long_name + "-two",
                                            std::string(104, 'N'), std::string(103, 'M'), "emoji\U0001F600.txt",
                                            "sub:dir/inner.txt", "sub:dir/fine.txt",  "deep/\u00e9t\u00e9 ok.txt"};
    // Each file holds its own name, so every entry in SHA256SUMS has distinct content.
    for (const auto& name : files) write_text(bundle / name, name);
    const fs::path bin = make_path_dir(tmp / "bin", {"xorriso"});
    common::FileDigests known;
    // Called at once so PATH is narrowed only for the mastering call.
    Outcome<MasteredIso> mastered = [&] {
        ScopedEnv path("PATH", bin.string());
        return master_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x", known);
    }();
    ASSERT_TRUE(mastered) << mastered.error().text;
    // The checks below read out.iso, so the mastered image is put in place first, with the same
    // digests.
    ASSERT_TRUE(put_iso_in_place(*mastered, known));

    const std::string why = ": where the ISO is read through Joliet (Windows), SHA256SUMS does not check it there; "
                            "Rock Ridge keeps the name";
    const std::string cut = long_name.substr(0, 103);
    // One warning per rename or collision, ordered by byte order of the first name each gives
    // (upper case before lower case), and a backslash in a name is shown doubled. A collision
    // names both originals and the shared Joliet name.
    EXPECT_EQ(mastered->warnings,
              (std::vector<std::string>{
                  "Joliet gives `" + long_name + "-one` and `" + long_name + "-two` one name, `" + cut +
                      "`, and the ISO tool renames them" + why,
                  "Joliet renames `" + std::string(104, 'N') + "` to `" + std::string(103, 'N') + "`" + why,
                  "Joliet renames `a:b.txt` to `a_b.txt`" + why,
                  "Joliet gives `a?c` and `a_c` one name, `a_c`, and the ISO tool renames them" + why,
                  "Joliet renames `emoji\U0001F600.txt` to `emoji_.txt`" + why,
                  "Joliet renames `sub:dir` to `sub_dir`" + why,
                  "Joliet renames `x*y;z\\\\w` to `x_y_z_w`" + why,
              }));

    // Read back through Rock Ridge, every file checks; through Joliet, every file checks
    // but those the warnings name.
    const fs::path rock = tmp / "rock", joliet = tmp / "joliet";
    auto rr = run({readers().xorriso, "-osirrox", "on", "-indev", (tmp / "out.iso").string(), "-extract", "/",
                   rock.string()});
    ASSERT_TRUE(rr.status.success()) << rr.stderr_bytes;
    expect_checksums_pass(rock);
    auto jo = run({readers().xorriso, "-osirrox", "on", "-read_fs", "norock", "-indev", (tmp / "out.iso").string(),
                   "-extract", "/", joliet.string()});
    ASSERT_TRUE(jo.status.success()) << jo.stderr_bytes;
    // --quiet prints only the failures, so each line names a file that the Joliet tree lacks.
    auto check = run({"/bin/sh", "-c", "cd \"$1\" && \"$2\" -c --quiet SHA256SUMS", "sh", joliet.string(),
                      readers().sha256sum});
    std::set<std::string> failed;
    // The suffix ": FAILED open or read" is 21 characters; removing it leaves the file name as
    // SHA256SUMS lists it.
    for (const auto& line : lines_of_text(check.stdout_bytes))
        if (line.ends_with(": FAILED open or read")) failed.insert(line.substr(0, line.size() - 21));
    std::set<std::string> warned(files.begin(), files.end());
    // Only these three names survive Joliet; both files under sub:dir, both long names, and a_c,
    // renamed by the collision, are expected to fail.
    for (const std::string& kept : std::vector<std::string>{"ok.txt", std::string(103, 'M'), "deep/\u00e9t\u00e9 ok.txt"})
        warned.erase(kept);
    EXPECT_EQ(failed, warned) << check.stdout_bytes << check.stderr_bytes;
}

// xorriso makes the folder it is given absolute and takes no path of 4096 bytes or more;
// its own failure line then says so.
TEST(IsoMastering, AFailingXorrisoIsReportedWithItsOwnFailureLine) {
    TempDir tmp;
    const fs::path bundle = tmp / "bundle";
    // Folders of 200 bytes with their "/", then a file of 50 to 249 bytes, to 4095 bytes.
    const std::string folder(199, 'd');
    // On Linux PATH_MAX is 4096, so whole is 4095. With a bundle path of 30 bytes, depth = (4095 −
    // 30 − 51) / 200 = 20 and room = 4095 − 30 − 4000 − 1 = 64, so the deepest path is exactly
    // 4095 bytes and one more byte makes 4096.
    const size_t whole = PATH_MAX - 1, top = fs::absolute(bundle).string().size();
    const size_t depth = (whole - top - 1 - 50) / (folder.size() + 1);
    const size_t room = whole - top - depth * (folder.size() + 1) - 1;
    const fs::path bin = make_path_dir(tmp / "bin", {"xorriso"});
    // Row 0 must master; row 1, one byte longer, must fail with xorriso's own line.
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra ? "one byte too long" : "the longest path it takes");
        // Clears the previous row's tree and outputs so each row starts from a fresh bundle.
        fs::remove_all(bundle);
        write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
        test::make_deep_tree(bundle, depth, folder, std::string(room + extra, 'f'), "deep");
        Result<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x"));
        }
        if (!extra) {
            EXPECT_TRUE(result) << result.error();
            continue;
        }
        ASSERT_FALSE(result);
        // Exit status 5 comes first, then the FAILURE line that xorriso wrote on standard error.
        EXPECT_EQ(result.error(), "ISO compilation failed with status: exit status: 5: xorriso : FAILURE : Path given "
                                  "for file in ISO image is much too long (4096)");
        ASSERT_TRUE(common::remove_tree(bundle));
    }
}

TEST(IsoMastering, PathsThatLookLikeOptionsReachTheToolsAsPaths) {
    TempDir tmp;
    write_full_bundle(tmp / "-bundle");
    const fs::path bin = make_path_dir(tmp / "bin", {"pigz", "gzip", "xorriso"});
    Result<std::string> result;
    {
        // Relative paths starting with '-' must be passed as "./-bundle" and "./-out.iso", so they
        // resolve in tmp and are not taken for options.
        ScopedCwd cwd(tmp.path());
        ScopedEnv path("PATH", bin.string());
        result = text_result(compile_bundle_iso("-bundle", "-out.iso", "site"));
    }
    ASSERT_TRUE(result) << result.error();
    // The success message quotes the output path as the caller gave it.
    EXPECT_EQ(*result, "ISO compiled successfully at -out.iso using xorriso with volume label OV_OFFLINE_SITE");
    // pigz itself did the compression: its header records the file name (the built-in
    // stream, which would have covered for a pigz that took the path for options, does not).
    const std::string gz = read_text(tmp / "-bundle" / "images.tar.gz");
    ASSERT_GE(gz.size(), 10u);
    EXPECT_TRUE(gz[3] & 0x08) << "images.tar.gz was not written by pigz";
    auto info = run({readers().isoinfo, "-d", "-i", (tmp / "-out.iso").string()});
    EXPECT_NE(info.stdout_bytes.find("Volume id: OV_OFFLINE_SITE\n"), std::string::npos) << info.stdout_bytes;
}

// Each row sets pigz and gzip to absent, real or failing; the archive must be valid either way,
// with the built-in header only when no external tool succeeded.
TEST(IsoMastering, CompressionFallsBackFromPigzToGzipToTheBuiltInStream) {
    enum class Tool { absent, real, failing };
    struct Row {
        std::string name;
        Tool pigz, gzip;
        bool built_in;
    };
    const std::vector<Row> rows = {
        {"pigz does the work", Tool::real, Tool::real, false},
        {"no pigz: gzip does the work", Tool::absent, Tool::real, false},
        {"a failing pigz: gzip does the work", Tool::failing, Tool::real, false},
        {"neither installed: built-in stream", Tool::absent, Tool::absent, true},
        {"both failing: built-in stream", Tool::failing, Tool::failing, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        write_full_bundle(bundle);
        // An archive left from an earlier build, which the new compression must replace.
        write_text(bundle / "images.tar.gz", "an older archive");
        // The modes docker save gives images.tar, and an older build gave images.tar.gz.
        fs::permissions(bundle / "images.tar", fs::perms(0600));
        fs::permissions(bundle / "images.tar.gz", fs::perms(0600));
        std::vector<std::string> real;
        if (row.pigz == Tool::real) real.push_back("pigz");
        if (row.gzip == Tool::real) real.push_back("gzip");
        // Only the real tools are linked into bin; failing ones are added as scripts after it.
        const fs::path bin = make_path_dir(tmp / "bin", real);
        if (row.pigz == Tool::failing) failing_compressor(bin, "pigz");
        if (row.gzip == Tool::failing) failing_compressor(bin, "gzip");
        // A logging xorriso lets mastering succeed without a real image, so only the compression
        // is under test.
        logging_tool(bin, "xorriso");

        Result<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            // With umask 022 the expected mode below is 0666 & ~022 = 0644, whatever the 0600 of
            // the sources.
            ScopedUmask mask(022);
            result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x"));
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(fs::exists(bundle / "images.tar"));
        expect_gzip_of_payload(bundle / "images.tar.gz");
        // Readable like the bundle's other files, so a reader on the appliance that is
        // not root can load the images from the media.
        struct stat st {};
        ASSERT_EQ(::stat((bundle / "images.tar.gz").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644);
        const std::string gz = read_text(bundle / "images.tar.gz");
        // The built-in stream writes its fixed ten bytes; an external tool sets the file-name bit
        // in the gzip flags byte at offset 3.
        if (row.built_in)
            EXPECT_EQ(gz.substr(0, 10), kBuiltInHeader);
        else
            EXPECT_TRUE(gz[3] & 0x08) << "expected an external tool's header with the file name";
        // Only failing tools log (they alone are scripts), and each must have been run with -c and
        // the archive path, writing to standard output.
        for (const std::string name : {"pigz", "gzip"}) {
            if ((name == "pigz" ? row.pigz : row.gzip) != Tool::failing) continue;
            EXPECT_EQ(lines_of(bin / (name + ".log")), (std::vector<std::string>{"-c", (bundle / "images.tar").string()}));
        }
        // SHA256SUMS must list the new archive, not the one it replaced.
        expect_checksums_pass(bundle);
    }
}

// Our run must give the same bytes as the tool compressing the file itself, keep the archive's
// time, and record the digest taken while writing.
TEST(IsoMastering, TheToolsOutputIsByteForByteWhatItsOwnRunWritesAndIsHashedOnTheWay) {
    for (const std::string tool : {"pigz", "gzip"}) {
        SCOPED_TRACE(tool);
        TempDir tmp;
        // The tool's own run beside ours, on an archive of the same name and time: its
        // header records both.
        for (const char* side : {"ours", "theirs"}) {
            write_text(tmp / side / "images.tar", archive_payload());
            fs::permissions(tmp / side / "images.tar", fs::perms(0640));
            // Same mtime on both archives, because gzip and pigz write the source's time into the
            // header.
            const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / side / "images.tar").c_str(), times, 0), 0);
        }
        // -f compresses "theirs" in place, leaving images.tar.gz and removing images.tar.
        ASSERT_TRUE(run({test::find_program(tool), "-f", (tmp / "theirs" / "images.tar").string()}).status.success());

        const fs::path bin = make_path_dir(tmp / "bin", {tool});
        common::FileDigests known;
        Result<void> compressed;
        {
            ScopedEnv path("PATH", bin.string());
            // Only PATH is narrowed; known collects the digest of what was written.
            compressed = compress_images_archive(tmp / "ours", known);
        }
        ASSERT_TRUE(compressed) << compressed.error();
        EXPECT_FALSE(fs::exists(tmp / "ours" / "images.tar"));
        EXPECT_EQ(names_in(tmp / "ours"), std::set<std::string>{"images.tar.gz"});
        const fs::path ours = tmp / "ours" / "images.tar.gz";
        const fs::path theirs = tmp / "theirs" / "images.tar.gz";
        EXPECT_TRUE(read_text(ours) == read_text(theirs)) << "the compressed bytes differ";
        struct stat ours_st {}, theirs_st {};
        ASSERT_EQ(::stat(ours.c_str(), &ours_st), 0);
        ASSERT_EQ(::stat(theirs.c_str(), &theirs_st), 0);
        // The tool's own run gives its output the archive's mode; ours is a new file's.
        EXPECT_EQ(theirs_st.st_mode & 07777, 0640);
        // A new file's mode is 0666 masked by the umask, so with umask 022 it is 0644.
        EXPECT_EQ(ours_st.st_mode & 07777, 0666 & ~common::current_umask());
        // The compressed file takes the archive's time, as the tool's own run does.
        EXPECT_EQ(ours_st.st_mtim.tv_sec, theirs_st.st_mtim.tv_sec);
        // Found through the file's stat, so the digest was taken for this file as written, not for
        // another.
        const auto digest = known.find(ours_st);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, run({readers().sha256sum, ours.string()}).stdout_bytes.substr(0, 64));
    }
}

TEST(IsoMastering, OurOwnWriteOfTheStreamedImageNamesTheFile) {
    struct Row {
        std::string name;
        std::string output;  // below the temporary folder
        std::optional<rlim_t> output_limit;
        std::string error;   // "{iso}" is the output path
    };
    // Missing folder fails on creation; the 4096-byte limit fails on a write. Both messages name
    // the output path.
    const std::vector<Row> rows = {
        {"its folder is missing", "missing/out.iso", {}, "Failed to create {iso}: No such file or directory (os error 2)"},
        {"the disk fills up", "out.iso", 4096, "Failed to write {iso}: File too large (os error 27)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        // A megabyte of image on standard output, far past the file size limit.
        write_script(bin / "xorriso", "[ \"$#\" -eq 0 ] && exit 0\nhead -c 1048576 /dev/zero\n");
        const std::string iso = (tmp / row.output).string();
        Outcome<std::string> result;
        {
            // /usr/bin:/bin stay on PATH so the script can find head.
            ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
            // The file size limit covers the whole process, so the streamed write into the ISO
            // hits it after 4096 bytes.
            with_file_size_limit(row.output_limit, [&] { result = compile_bundle_iso(bundle.string(), iso, "x"); });
        }
        ASSERT_FALSE(result);
        // A failure while writing our own output counts as the build's, not the environment's.
        // fmt::runtime is needed because the format string comes from the row.
        EXPECT_EQ(result.error(), (Failure{FailureKind::build, fmt::format(fmt::runtime(row.error), fmt::arg("iso", iso))}));
    }
}

TEST(IsoMastering, TheBuiltInStreamIsZlibLevel6WithTheFixedHeader) {
    TempDir tmp;
    write_text(tmp / "images.tar", archive_payload());
    // The same bytes through Python's gzip writer, which frames zlib's raw DEFLATE with
    // its own header: no name, time 0, OS 255, extra flags 0 at level 6.
    auto reference = run({readers().python3, "-c",
                          "import gzip, io, sys\n"
                          "data = open(sys.argv[1], 'rb').read()\n"
                          "buf = io.BytesIO()\n"
                          "with gzip.GzipFile(fileobj=buf, mode='wb', compresslevel=6, mtime=0) as f: f.write(data)\n"
                          "sys.stdout.buffer.write(buf.getvalue())\n",
                          (tmp / "images.tar").string()});
    // The reference must succeed, or the byte comparison below means nothing.
    ASSERT_TRUE(reference.status.success()) << reference.stderr_bytes;

    // Called directly, so no external tool is tried.
    auto compressed = gzip_images_archive(tmp.path());
    ASSERT_TRUE(compressed) << compressed.error();
    EXPECT_FALSE(fs::exists(tmp / "images.tar"));
    const std::string gz = read_text(tmp / "images.tar.gz");
    // The fixed header comes first, whatever the payload.
    EXPECT_EQ(gz.substr(0, 10), kBuiltInHeader);
    // Equal to the reference byte for byte, so the stream is level 6 with the same framing.
    EXPECT_TRUE(gz == reference.stdout_bytes) << "sizes " << gz.size() << " and " << reference.stdout_bytes.size();
    expect_gzip_of_payload(tmp / "images.tar.gz");
}

TEST(IsoMastering, BuiltInCompressionFailuresNameTheStepAndKeepImagesTar) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::optional<rlim_t> output_limit;  // file size limit while compressing
        std::string error;
    };
    // A xorshift sequence gives a MiB of bytes that barely compress, so the output passes a
    // 4096-byte limit while data is still being copied.
    const std::string random_mib = [] {
        std::string bytes(1 << 20, '\0');
        uint64_t x = 88172645463325252ull;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        return bytes;
    }();
    // Each row fails at a different step, and the message names that step: opening the source,
    // creating the target, reading, writing, or finishing. With a limit of 10 bytes and a tiny
    // input, the first failing write comes at finish, so finalizing is the step named.
    const std::vector<Row> rows = {
        {"images.tar missing", [](const fs::path&) {}, {}, "Failed to open images.tar: No such file or directory (os error 2)"},
        {"images.tar.gz is a folder",
         [](const fs::path& d) {
             write_text(d / "images.tar", "x");
             fs::create_directory(d / "images.tar.gz");
         },
         {}, "Failed to create images.tar.gz: Is a directory (os error 21)"},
        {"images.tar is a folder", [](const fs::path& d) { fs::create_directory(d / "images.tar"); }, {},
         "Built-in compression failed: Is a directory (os error 21)"},
        {"disk full while copying", [&](const fs::path& d) { write_text(d / "images.tar", random_mib); }, 4096,
         "Built-in compression failed: File too large (os error 27)"},
        {"disk full while finishing", [](const fs::path& d) { write_text(d / "images.tar", "small"); }, 10,
         "Failed to finalize gzip encoder: File too large (os error 27)"},
    };
    // Fresh folder per row; prepare sets up the fault.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        row.prepare(tmp.path());
        // Recorded before the call, so the check below demands images.tar be left exactly where it
        // was.
        const bool had_tar = fs::exists(tmp / "images.tar");
        Result<void> compressed;
        with_file_size_limit(row.output_limit, [&] { compressed = gzip_images_archive(tmp.path()); });
        ASSERT_FALSE(compressed);
        EXPECT_EQ(compressed.error(), row.error);
        // A failed compression must never remove images.tar.
        EXPECT_EQ(fs::exists(tmp / "images.tar"), had_tar);
    }
}

// A disk that fills while compressing: no compressor after the first is tried, the
// partial file goes, images.tar stays, and the message names the file and the full disk.
TEST(IsoMastering, AFullDiskEndsTheCompressionAtOnceAndLeavesImagesTarAsItWas) {
    struct Row {
        std::string name;
        std::vector<std::string> tools;  // on PATH, real; gzip also logs when it runs
    };
    const std::vector<Row> rows = {
        {"pigz fills it", {"pigz"}},
        {"the built-in compressor fills it", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A 1 MiB file system; the test skips when one cannot be made here.
        test::SmallDisk disk(1 << 20);
        if (!disk.available()) GTEST_SKIP() << disk.reason();
        TempDir tmp;
        // An empty tools list leaves only the built-in compressor.
        const fs::path bin = make_path_dir(tmp / "bin", row.tools);
        // A gzip that would only be run after pigz gave up.
        if (!row.tools.empty())
            write_script(bin / "gzip", fmt::format("[ \"$1\" = --version ] && exit 0\n/usr/bin/touch '{}'\nexit 1\n",
                                                   (tmp / "gzip-ran").string()));
        const fs::path bundle = disk / "bundle";
        // The archive alone takes 700 KiB of the 1 MiB disk, leaving about 324 KiB for the
        // compressed copy.
        const std::string images = test::noise(700 << 10);
        write_text(bundle / "images.tar", images);

        common::FileDigests known;
        Result<void> compressed;
        {
            ScopedEnv path("PATH", bin.string());
            compressed = compress_images_archive(bundle, known);
        }
        ASSERT_FALSE(compressed);
        // ENOSPC, error 28, naming the target file.
        EXPECT_EQ(compressed.error(), fmt::format("Failed to write {}: No space left on device (os error 28)",
                                                  (bundle / "images.tar.gz").string()));
        // A full disk stops the fallback; the marker shows gzip never ran.
        EXPECT_FALSE(fs::exists(tmp / "gzip-ran"));
        // The partial images.tar.gz is removed, and images.tar is unchanged.
        EXPECT_EQ(names_in(bundle), std::set<std::string>{"images.tar"});
        EXPECT_TRUE(read_text(bundle / "images.tar") == images);
    }
}

TEST(IsoMastering, ImagesAreRequiredByTheManifestOrElseByTheDigestList) {
    struct Row {
        std::string name;
        std::optional<std::string> manifest;
        bool digest_list = false, tar = false, tar_gz = false;
        bool missing_error = false;
    };
    // Rows show that kind "full" always requires an archive, "delta" only when it lists images,
    // and "config-only" never. An unknown kind, "Full" in a different case, requires nothing.
    // Without a readable manifest, a digest list alone decides. An existing images.tar.gz
    // satisfies the requirement and is kept as it is.
    const std::vector<Row> rows = {
        {"full without any archive", manifest_json("full", 1), true, false, false, true},
        {"full without images but with images.tar.gz", manifest_json("full", 1), true, false, true, false},
        {"config-only without images.tar", manifest_json("config-only", 0), true, false, false, false},
        {"delta listing no images", manifest_json("delta", 0), true, false, false, false},
        {"delta listing an image", manifest_json("delta", 1), false, false, false, true},
        {"unknown kind", manifest_json("Full", 1), true, false, false, false},
        {"no manifest, a digest list", std::nullopt, true, false, false, true},
        {"no manifest, no digest list", std::nullopt, false, false, false, false},
        {"unreadable manifest, a digest list", "{\"kind\": \"config-only\"}", true, false, false, true},
        {"config-only with an images.tar", manifest_json("config-only", 0), false, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        fs::create_directories(bundle);
        // The manifest is written only when the row has one; "unreadable" rows give JSON without
        // the other required members.
        if (row.manifest) write_text(bundle / "bundle-manifest.json", *row.manifest);
        if (row.digest_list) write_text(bundle / "image-digests.tsv", "app:1\n");
        if (row.tar) write_text(bundle / "images.tar", archive_payload());
        if (row.tar_gz) write_text(bundle / "images.tar.gz", "kept as it is");
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        logging_tool(bin, "xorriso");

        Result<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x"));
        }
        // The refusal must come before checksums are written and before any ISO tool runs.
        if (row.missing_error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "images.tar is missing from " + bundle.string() +
                                          ": this bundle must contain its container images (rebuild the Full "
                                          "Release with Docker available)");
            EXPECT_FALSE(fs::exists(bundle / "SHA256SUMS"));
            EXPECT_FALSE(fs::exists(bin / "xorriso.log"));
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(fs::exists(bundle / "images.tar"));
        if (row.tar) expect_gzip_of_payload(bundle / "images.tar.gz");
        // An existing images.tar.gz is left untouched when there is no images.tar to compress.
        if (row.tar_gz) {
            EXPECT_EQ(read_text(bundle / "images.tar.gz"), "kept as it is");
        }
        EXPECT_TRUE(fs::exists(bin / "xorriso.log"));
    }
}

TEST(IsoMastering, WithoutAnyIsoToolTheArchiveAndChecksumsAreStillWritten) {
    TempDir tmp;
    const fs::path bundle = tmp / "bundle";
    write_full_bundle(bundle);
    const fs::path bin = make_path_dir(tmp / "bin", {"pigz", "gzip"});
    Outcome<std::string> result;
    {
        ScopedEnv path("PATH", bin.string());
        // Compression and checksums come before the tool search, so they happen even though
        // mastering then fails.
        result = compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x");
    }
    ASSERT_FALSE(result);
    // The machine lacks the tool: the environment's failure, not the build's.
    EXPECT_EQ(result.error(), (Failure{FailureKind::environment, std::string(kNoTool)}));
    EXPECT_FALSE(fs::exists(bundle / "images.tar"));
    expect_gzip_of_payload(bundle / "images.tar.gz");
    // SHA256SUMS lines are in sha256sum's format: digest, two spaces, name.
    EXPECT_NE(read_text(bundle / "SHA256SUMS").find("  images.tar.gz\n"), std::string::npos);
    expect_checksums_pass(bundle);
    // No ISO at all, and no partial one either.
    EXPECT_FALSE(fs::exists(tmp / "out.iso"));
}

TEST(IsoMastering, TheFirstToolThatStartsMastersWithItsArgumentsAndSpeaksOnStandardError) {
    struct Row {
        std::string name;
        std::vector<std::string> installed;
        std::string chosen;
        std::vector<std::string> leading;  // before the eight common arguments
    };
    // The first installed tool in the order xorriso, genisoimage, mkisofs is chosen; only xorriso
    // gets leading arguments.
    const std::vector<Row> rows = {
        {"xorriso first", {"xorriso", "genisoimage", "mkisofs"}, "xorriso", {"-as", "mkisofs", "-iso-level", "3"}},
        {"genisoimage next", {"genisoimage", "mkisofs"}, "genisoimage", {}},
        {"mkisofs last", {"mkisofs"}, "mkisofs", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        // Each tool prints on both streams, with an escape and a BEL in its error line, so the
        // escaping can be checked.
        for (const auto& tool : row.installed)
            logging_tool(bin, tool,
                         fmt::format("echo {0}-says-out\nprintf '{0}-says-err\\033]0;x\\007\\n' >&2\n", tool));

        const std::string iso = (tmp / "out.iso").string();
        Result<std::string> result;
        // Both streams are captured for the whole call, to see what reaches the terminal.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            ScopedEnv path("PATH", bin.string());
            result = text_result(compile_bundle_iso(bundle.string(), iso, "edge"));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, fmt::format("ISO compiled successfully at {} using {} with volume label OV_OFFLINE_EDGE", iso, row.chosen));

        // xorriso's standard output is the image, which goes into the file; the other
        // tools write a temporary file beside the ISO, which then takes the ISO's name.
        const bool streams = row.chosen == "xorriso";
        // leading + six common arguments; the output path and the bundle come after.
        std::vector<std::string> expected = row.leading;
        for (std::string arg : {"-r", "-J", "-joliet-long", "-V", "OV_OFFLINE_EDGE", "-o"}) expected.push_back(arg);
        std::vector<std::string> logged = lines_of(bin / (row.chosen + ".log"));
        // Two more than expected: the output argument and the source folder.
        ASSERT_EQ(logged.size(), expected.size() + 2);
        // Read from the log because the temporary name has an unknown suffix.
        const std::string output_arg = logged[expected.size()];
        if (streams) {
            EXPECT_EQ(output_arg, "-");
        } else {
            // The temporary file sits beside the ISO, named ".out.iso.partial-" plus a suffix.
            EXPECT_TRUE(output_arg.starts_with((tmp / ".out.iso.partial-").string())) << output_arg;
        }
        expected.push_back(output_arg);
        expected.push_back(bundle.string());
        EXPECT_EQ(logged, expected);
        // Only out.iso remains; the temporary file was renamed, not left.
        EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"bin", "bundle", "out.iso"}));
        for (const auto& tool : row.installed) {
            if (tool != row.chosen) {
                EXPECT_FALSE(fs::exists(bin / (tool + ".log"))) << tool;
            }
        }
        // Nothing on our standard output, where the command line writes its result document.
        EXPECT_EQ(out, "");
        // What a tool says reaches the terminal escaped: a name in it is the release's.
        if (streams) {
            // xorriso's standard output is the image, so only its error line reaches stderr, with
            // ESC and BEL written as \x1b and \x07.
            EXPECT_EQ(err, "xorriso-says-err\\x1b]0;x\\x07\n");
            EXPECT_EQ(read_text(iso), "xorriso-says-out\n");
        } else {
            // For the writers, both standard output and standard error are relayed to stderr, both
            // escaped.
            EXPECT_EQ(err, row.chosen + "-says-out\n" + row.chosen + "-says-err\\x1b]0;x\\x07\n");
            EXPECT_EQ(read_text(iso), "");
        }
    }
}

TEST(IsoMastering, ArgumentListsDependOnTheTool) {
    struct Row {
        std::string name, tool;
        std::string output, source;
        std::vector<std::string> args;
    };
    // The common arguments are shared by genisoimage and mkisofs.
    const std::vector<std::string> common_tail = {"-r", "-J", "-joliet-long", "-V", "L", "-o", "o.iso", "src"};
    // xorriso writes the image to its standard output, which is streamed into the file.
    const std::vector<std::string> xorriso = {"-as", "mkisofs", "-iso-level", "3", "-r", "-J", "-joliet-long",
                                              "-V", "L", "-o", "-", "src"};
    // The output path is ignored for xorriso, which writes "-". Relative paths starting with '-'
    // get "./" in front, while a '-' inside a path does not count.
    const std::vector<Row> rows = {
        {"xorriso", "xorriso", "o.iso", "src", xorriso},
        {"xorriso with a path that starts with a dash", "xorriso", "-o.iso", "src", xorriso},
        {"genisoimage", "genisoimage", "o.iso", "src", common_tail},
        {"mkisofs", "mkisofs", "o.iso", "src", common_tail},
        {"paths starting with a dash", "genisoimage", "-o.iso", "-src",
         {"-r", "-J", "-joliet-long", "-V", "L", "-o", "./-o.iso", "./-src"}},
        {"dashes inside paths are left alone", "genisoimage", "/t/-o.iso", "a/-src",
         {"-r", "-J", "-joliet-long", "-V", "L", "-o", "/t/-o.iso", "a/-src"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(iso_tool_arguments(row.tool, "L", row.output, row.source), row.args);
    }
}

// Sparse files cost no disk; the fastest place to read their holes back is tmpfs.
fs::path sparse_prefix() { return fs::is_directory("/dev/shm") ? "../dev/shm/bd-iso" : "bd-iso"; }

// Resized without writing, so the file has its full length but takes no blocks.
void make_sparse(const fs::path& path, std::uintmax_t size) {
    write_text(path, "");
    fs::resize_file(path, size);
}

TEST(IsoMastering, TheLargeFileScanSetsTheFlagFromFourGibibytesOn) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool start, large;
        std::string error;
    };
    // Each row starts the flag at start and expects large after the scan. The flag is only ever
    // set, never cleared. A link is followed inside the bundle but is an error when it leads out.
    // A dangling link is an error that names its entry. A missing folder is not an error.
    const std::vector<Row> rows = {
        // ISO 9660 holds 4 GiB less one byte in one extent.
        {"one byte less than 4 GiB", [](const fs::path& d) { make_sparse(d / "f", kLargeFileBytes - 1); }, false, false, ""},
        {"exactly 4 GiB", [](const fs::path& d) { make_sparse(d / "f", kLargeFileBytes); }, false, true, ""},
        {"deep in a sub-folder",
         [](const fs::path& d) {
             write_text(d / "small", "s");
             fs::create_directories(d / "a" / "b");
             make_sparse(d / "a" / "b" / "f", kLargeFileBytes + 1);
         },
         false, true, ""},
        {"through a link that stays inside", [](const fs::path& d) {
             fs::create_directories(d / "store");
             make_sparse(d / "store" / "f", kLargeFileBytes + 1);
             fs::create_symlink("store/f", d / "link");
         },
         false, true, ""},
        {"through a link out of the bundle", [](const fs::path& d) {
             // The large file lies beside the bundle, so following the link would leave the
             // bundle.
             make_sparse(d.parent_path() / "outside", kLargeFileBytes + 1);
             fs::create_symlink(d.parent_path() / "outside", d / "link");
         },
         false, false, "{dir}/link leads outside {dir} through a symbolic link"},
        {"never cleared", [](const fs::path& d) { write_text(d / "small", "s"); }, true, true, ""},
        {"dangling link", [](const fs::path& d) { fs::create_symlink("nowhere", d / "link"); }, false, false,
         "Cannot read `link` in {dir}: No such file or directory (os error 2)"},
        {"not a folder", [](const fs::path& d) { fs::remove(d); }, false, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sparse files go under the prefix that sparse_prefix picks.
        TempDir tmp(sparse_prefix().string());
        const fs::path dir = tmp / "bundle";
        fs::create_directories(dir);
        row.prepare(dir);
        bool large = row.start;
        // large is passed by reference; the scan may only set it.
        auto scanned = scan_bundle_tree(dir, large);
        if (!row.error.empty()) {
            ASSERT_FALSE(scanned);
            EXPECT_EQ(scanned.error(), fmt::format(fmt::runtime(row.error), fmt::arg("dir", dir.string())));
            continue;
        }
        ASSERT_TRUE(scanned) << scanned.error();
        // Checked only on success, since error rows return before this.
        EXPECT_EQ(large, row.large);
    }
}

// genisoimage and mkisofs keep such a file whole only in a UDF tree: read through Rock
// Ridge or Joliet it is cut, and SHA256SUMS fails on it. Only xorriso masters it.
TEST(IsoMastering, AFileOfFourGibibytesOrMoreIsMasteredOnlyByXorriso) {
    TempDir tmp(sparse_prefix().string());
    const fs::path bundle = tmp / "bundle";
    write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
    make_sparse(bundle / "store" / "huge.img", kLargeFileBytes);
    // Its digest is taken once: the second mastering finds it in `known`.
    common::FileDigests known;
    // known persists across both tools and the xorriso run, so the 4 GiB file is hashed once.
    for (const std::string tool : {"genisoimage", "mkisofs"}) {
        SCOPED_TRACE(tool);
        const fs::path bin = make_path_dir(tmp / ("bin-" + tool), {tool});
        Outcome<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            result = compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "big", known);
        }
        ASSERT_FALSE(result);
        // The refusal is an environment failure and names the file, its size and the tool.
        EXPECT_EQ(result.error(),
                  (Failure{FailureKind::environment,
                           fmt::format("{}/store/huge.img is 4294967296 bytes: {} would put a file of 4 GiB or more on "
                                       "the ISO cut, whole only in a UDF tree (ISO 9660 holds at most 4 GiB less one "
                                       "byte in one extent); install xorriso, which stores it whole in several extents",
                                       bundle.string(), tool)}));
        // Refused before the tool ran: no image, whole or partial.
        for (const auto& name : names_in(tmp.path())) EXPECT_EQ(name.find("out.iso"), std::string::npos) << name;
    }
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    logging_tool(bin, "xorriso");
    Result<std::string> result;
    {
        ScopedEnv path("PATH", bin.string());
        result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "big", known));
    }
    ASSERT_TRUE(result) << result.error();
    // xorriso's first argument is "-as", so the log shows it mastered with its own arguments.
    EXPECT_EQ(lines_of(bin / "xorriso.log").front(), "-as");
}

TEST(IsoMastering, TakesOnlyRegularFilesAndFoldersAndRunsNoToolOtherwise) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string error;  // "{dir}" is the bundle
    };
    // Each row adds one thing that is not a regular file or folder inside the bundle; the checks
    // that follow demand that neither xorriso nor pigz ran and that no ISO exists.
    const std::vector<Row> rows = {
        // A compressor would read a device through the link for ever.
        {"images.tar linked to an endless device",
         [](const fs::path& d) {
             fs::remove(d / "images.tar");
             fs::create_symlink("/dev/zero", d / "images.tar");
         },
         "{dir}/images.tar is a symbolic link, not a regular file"},
        {"a FIFO in the bundle",
         [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "config" / "pipe").c_str(), 0644), 0); },
         "{dir}/config/pipe is a FIFO, not a regular file"},
        // The checksums would list the host's files while the ISO holds only the links.
        {"a link to a host folder", [](const fs::path& d) { fs::create_symlink("/etc", d / "somedir"); },
         "{dir}/somedir leads outside {dir} through a symbolic link"},
        {"a link to a host file", [](const fs::path& d) { fs::create_symlink("../../../../etc/hostname", d / "f"); },
         "{dir}/f leads outside {dir} through a symbolic link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        write_full_bundle(bundle);
        row.spoil(bundle);
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        // Both log, so any run of either would leave a log file.
        for (const char* tool : {"xorriso", "pigz"}) logging_tool(bin, tool);
        Result<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x"));
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format(fmt::runtime(row.error), fmt::arg("dir", bundle.string())));
        // Refused before mastering: xorriso never ran.
        EXPECT_FALSE(fs::exists(bin / "xorriso.log"));
        EXPECT_FALSE(fs::exists(tmp / "out.iso"));
    }
}

// Each tool writes part of an image before it fails: the ISO an earlier run made stays
// as it was under its name, and no part of the new one is left anywhere.
TEST(IsoMastering, AToolThatFailsOrCannotRunIsReportedWithItsStatusAndKeepsTheLastIso) {
    struct Row {
        std::string name, tool, script;
        bool executable;
        std::string error;
    };
    // xorriso's part arrives on its standard output; the others write the path after -o.
    const std::string xorriso_part = "[ \"$#\" -eq 0 ] && exit 0\n/usr/bin/head -c 65536 /dev/zero\n";
    // Skips arguments until -o, then writes 64 KiB to the path that follows it.
    const std::string writer_part = "[ \"$#\" -eq 0 ] && exit 0\nwhile [ \"$1\" != -o ]; do shift; done\n"
                                    "/usr/bin/head -c 65536 /dev/zero > \"$2\"\n";
    // Rows show how a status is formatted (an exit code or a named signal) and which error line is
    // quoted. For xorriso it is the FAILURE line, not the abort line after it. For genisoimage it
    // is the Error line, not its advice or a warning. Without such a line it is the last non-blank
    // line. A file that is not executable still passes the probe, so running it is what fails,
    // with EACCES.
    const std::vector<Row> rows = {
        {"exit status", "xorriso", xorriso_part + "exit 3\n", true, "ISO compilation failed with status: exit status: 3"},
        {"killed by a signal", "xorriso", xorriso_part + "kill -KILL $$\n", true,
         "ISO compilation failed with status: signal: 9 (SIGKILL)"},
        {"terminated by a signal", "xorriso", xorriso_part + "kill -TERM $$\n", true,
         "ISO compilation failed with status: signal: 15 (SIGTERM)"},
        {"a writer's exit status", "genisoimage", writer_part + "exit 2\n", true,
         "ISO compilation failed with status: exit status: 2"},
        // The line that says why, escaped as everything the tool says is.
        {"xorriso's failure line, not the line after it", "xorriso",
         xorriso_part + "echo 'xorriso : UPDATE : 1 files added' >&2\n"
                        "printf \"xorriso : FAILURE : Cannot determine attributes of source file '/x\\033[2J'\\n\" >&2\n"
                        "echo \"xorriso : aborting : -abort_on 'FAILURE' encountered 'FAILURE'\" >&2\nexit 5\n",
         true,
         "ISO compilation failed with status: exit status: 5: xorriso : FAILURE : Cannot determine attributes of source "
         "file '/x\\x1b[2J'"},
        {"genisoimage's error, not its advice or its warning", "genisoimage",
         writer_part + "echo 'genisoimage: Error: a and b have the same Joliet name' >&2\n"
                       "echo 'Joliet tree sort failed. The -joliet-long switch may help you.' >&2\n"
                       "echo 'genisoimage: Warning: trailing words' >&2\nexit 1\n",
         true, "ISO compilation failed with status: exit status: 1: genisoimage: Error: a and b have the same Joliet name"},
        {"without an error line, its last line", "mkisofs",
         writer_part + "echo 'Possibly creating an invalid Joliet extension. Aborting.' >&2\necho '  ' >&2\nexit 1\n",
         true, "ISO compilation failed with status: exit status: 1: Possibly creating an invalid Joliet extension. Aborting."},
        {"not executable", "xorriso", "exit 0\n", false, "Failed to execute xorriso: Permission denied (os error 13)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path bundle = tmp / "bundle";
        write_text(bundle / "bundle-manifest.json", manifest_json("config-only", 0));
        const fs::path bin = tmp / "bin";
        fs::create_directories(bin);
        write_script(bin / row.tool, row.script);
        // Mode 0644 drops the execute bits, so the run fails with EACCES.
        if (!row.executable) fs::permissions(bin / row.tool, fs::perms(0644));
        // An earlier good ISO, which a failed run must leave as it was.
        write_text(tmp / "out.iso", "the last good ISO");
        Result<std::string> result;
        {
            ScopedEnv path("PATH", bin.string());
            result = text_result(compile_bundle_iso(bundle.string(), (tmp / "out.iso").string(), "x"));
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
        EXPECT_EQ(read_text(tmp / "out.iso"), "the last good ISO");
        // Nothing else: no partial image beside the ISO.
        EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"bin", "bundle", "out.iso"}));
    }
}

TEST(IsoMastering, TheToolProbeKillsAndReapsWhatItStartsAndOnlyNotFoundIsNo) {
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    // Busy for the better part of a minute (a bounded loop of shell built-ins): a probe
    // that waited for it instead of killing it would take that long.
    write_script(bin / "forever", "i=0; while [ $i -lt 20000000 ]; do i=$((i+1)); done\n");
    // Not executable: starting it fails, but not with "not found".
    write_script(bin / "plain-file", "exit 0\n");
    fs::permissions(bin / "plain-file", fs::perms(0644));

    struct Row {
        std::string name, program;
        bool runs;
    };
    const std::vector<Row> rows = {
        {"a program that never ends", "forever", true},
        {"a file that cannot be executed", "plain-file", true},
        {"a program that is not there", "baydock-no-such-tool", false},
    };
    // PATH stays narrowed for all rows, so each program is found only in bin.
    ScopedEnv path("PATH", bin.string());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto start = std::chrono::steady_clock::now();
        // Only a program that cannot be found makes the probe answer no; a file that fails to
        // execute still counts as present.
        EXPECT_EQ(iso_tool_runs(row.program), row.runs);
        // Under 5 s shows that the endless script was killed, not awaited.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        errno = 0;
        // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all, so
        // any unreaped probe would show here.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a probed program was left unreaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
}  // namespace baydock::bundle
