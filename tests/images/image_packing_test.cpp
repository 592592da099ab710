// Image packing against the real engine and registry of the rig (pulls, pins, tags, one
// save, verification of the real archive), the stand-in for the failures a real engine
// cannot show, and verify_images_tar over small hand-made archives.
#include "images/image_packing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "support/docker_rig.hpp"
#include "support/event_log.hpp"
#include "support/printers.hpp"
#include "support/test_support.hpp"

namespace baydock::images {

namespace {

namespace fs = std::filesystem;
using common::ProgressEvent;
using test::DockerRig;
using test::DockerStandin;
using test::TempDir;
using ::testing::HasSubstr;

// One client is shared by every test in this file. Each fixture or row decides what it meets
// through the standin or the rig's environment.
const DockerCli docker;

// Holds the three fields of a ProgressEvent, compared field by field. The percentage is compared
// exactly, so expected values must be the precise doubles computed, such as 22.5.
struct Event {
    std::string status;
    std::string message;
    double percentage;
    bool operator==(const Event&) const = default;
};

// Lets gtest print an Event readably when an expectation on event lists fails.
void PrintTo(const Event& e, std::ostream* os) { *os << e.status << " " << e.percentage << " \"" << e.message << "\""; }

// Collects every progress event in arrival order. The callback captures `this`, so the log must
// outlive each pack_images call that uses it, which it does as a fixture member.
struct EventLog {
    std::vector<Event> events;
    common::ProgressCallback callback() {
        return [this](ProgressEvent e) { events.push_back({e.status, e.message, e.percentage}); };
    }
};

// With no digest, the entry is unpinned, unless its reference itself carries "@digest".
DigestEntry entry(std::string ref, std::optional<std::string> digest = std::nullopt) {
    return DigestEntry{std::move(ref), std::move(digest)};
}

// A plain ustar archive written entry by entry; a "hole" entry declares its size but is
// left sparse on disk, so a huge layer costs no disk space or writing time.
class TarBuilder {
public:
    // out_ is declared after path_, so the file is opened only once path_ holds the moved-in path.
    explicit TarBuilder(std::filesystem::path path) : path_(std::move(path)), out_(path_, std::ios::binary) {}

    // Header, content, then zero padding to the next 512-byte boundary. Returning *this lets
    // entries be chained.
    TarBuilder& add(const std::string& name, const std::string& content) {
        header(name, content.size());
        out_.write(content.data(), static_cast<std::streamsize>(content.size()));
        pad(content.size());
        return *this;
    }
    // Instead of writing the data, the stream seeks past it. Once later bytes are written beyond
    // the gap, the gap is left as a hole that reads as zeros and takes no disk space.
    TarBuilder& add_hole(const std::string& name, uint64_t size) {
        header(name, size);
        out_.seekp(static_cast<std::streamoff>(size), std::ios::cur);
        pad(size);
        return *this;
    }
    // Writes bytes exactly as given, with no header or padding, to place damaged blocks.
    TarBuilder& raw(const std::string& bytes) {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return *this;
    }
    // Two 512-byte zero blocks mark the end of the archive. finish(false) leaves them out.
    void finish(bool end_marker = true) {
        if (end_marker) raw(std::string(1024, '\0'));
        out_.close();
    }

private:
    // ustar header layout: name at 0, mode at 100, uid at 108, gid at 116, size at 124, mtime at
    // 136, type '0' (regular file) at 156, magic "ustar" with NUL at 257 and version "00" at 263.
    void header(const std::string& name, uint64_t size) {
        char h[512] = {};
        // snprintf limited to 100 bytes writes at most 99 characters plus a NUL, so longer names
        // are cut.
        std::snprintf(h, 100, "%s", name.c_str());
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Eleven octal digits hold sizes below 8^11 bytes (8 GiB), so the 4 GiB holes used below
        // fit.
        std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = '0';
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum is the sum of all 512 bytes taken as unsigned, counted with its own field
        // set to eight spaces.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        // Six octal digits and their NUL fill bytes 148 to 154, and byte 155 becomes a space.
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out_.write(h, 512);
    }
    // Pads to a multiple of 512. A 1-byte entry gets 511 zero bytes, and a 4096-byte one gets
    // none.
    void pad(uint64_t size) {
        if (size % 512) raw(std::string(512 - size % 512, '\0'));
    }
    std::filesystem::path path_;
    std::ofstream out_;
};

using Json = nlohmann::json;

// A manifest.json of the shape docker save writes: one image whose RepoTags are the given tags,
// with a config and one layer path.
std::string manifest_naming(const std::vector<std::string>& tags) {
    Json image = Json::object();
    image["Config"] = "c.json";
    image["RepoTags"] = tags;
    image["Layers"] = Json::array({"l/layer.tar"});
    // Printed as a one-element JSON array, the top-level shape docker save uses.
    return Json::array({image}).dump();
}

// An OCI index whose manifests carry these annotation objects.
Json oci_index(const std::vector<Json>& annotations) {
    // Each annotation object becomes one manifest of an OCI index, which is how index.json names
    // its images.
    Json manifests = Json::array();
    for (const auto& a : annotations) {
        Json manifest = Json::object();
        manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
        manifest["annotations"] = a;
        manifests.push_back(manifest);
    }
    Json index = Json::object();
    index["schemaVersion"] = 2;
    index["manifests"] = manifests;
    return index;
}

// An object of one key. The value may be any JSON, so the rows can also try non-text names.
Json annotation(const std::string& key, Json value) {
    Json a = Json::object();
    a[key] = std::move(value);
    return a;
}

// --- verify_images_tar ----------------------------------------------------------------

TEST(VerifyImagesTar, FindsListedImagesByTheNamesTheArchiveGives) {
    // Besides two valid names, the index carries a numeric name and an annotations value that is a
    // string. The next line adds a manifest that is a plain string. All three must be skipped
    // without error.
    Json index_doc = oci_index({annotation("io.containerd.image.name", "docker.io/library/redis:7"),
                                annotation("org.opencontainers.image.ref.name", "reg.example/team/api:3"),
                                annotation("io.containerd.image.name", 5), "not an object"});
    index_doc["manifests"].push_back("not a manifest");
    const std::string index = index_doc.dump();
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<DigestEntry> entries;
        std::vector<std::string> missing;
    };
    // A missing entry is reported by the reference exactly as listed, including the leading space
    // of " reg.example/gone:2@sha256:bb". An untagged reference is satisfied by any saved tag of
    // its repository.
    const std::vector<Row> rows = {
        {"every tag named in manifest.json",
         {{"l/layer.tar", "layer"}, {"manifest.json", manifest_naming({"reg.example/app:1", "nginx:1.25"})}},
         {entry("reg.example/app:1", "sha256:aa"), entry("docker.io/library/nginx:1.25")},
         {}},
        {"a missing image is given as listed",
         {{"manifest.json", manifest_naming({"reg.example/app:1"})}},
         {entry("reg.example/app:1"), entry(" reg.example/gone:2@sha256:bb")},
         {" reg.example/gone:2@sha256:bb"}},
        {"a tag differs", {{"manifest.json", manifest_naming({"app:1"})}}, {entry("app:2")}, {"app:2"}},
        {"only an OCI index.json, names from both annotations",
         {{"index.json", index}},
         {entry("redis:7"), entry("reg.example/team/api:3@sha256:cc")},
         {}},
        {"names from manifest.json and index.json both count",
         {{"manifest.json", manifest_naming({"app:1"})}, {"index.json", index}},
         {entry("app:1"), entry("redis:7")},
         {}},
        {"an untagged reference needs only its repository",
         {{"manifest.json", manifest_naming({"reg.example:5000/app:9"})}},
         {entry("reg.example:5000/app"), entry("reg.example:5000/app@sha256:dd"), entry("reg.example:5000/other")},
         {"reg.example:5000/other"}},
        {"an untagged reference spelled with the default registry",
         {{"manifest.json", manifest_naming({"redis:latest"})}},
         {entry("docker.io/library/redis"), entry("library/redis@sha256:ee"), entry("index.docker.io/redis")},
         {}},
        {"a manifest.json that is not at the top level does not count",
         {{"./manifest.json", manifest_naming({"app:1"})}, {"x/manifest.json", manifest_naming({"app:1"})}},
         {entry("app:1")},
         {"app:1"}},
        {"documents of other shapes name nothing",
         {{"manifest.json", R"({"RepoTags":["app:1"]})"},
          {"index.json", R"({"manifests":{"annotations":{"io.containerd.image.name":"app:1"}}})"}},
         {entry("app:1")},
         {"app:1"}},
        {"values that are not texts are ignored",
         {{"manifest.json", R"([{"RepoTags":"app:1"},{"RepoTags":[1,null,"db:2"]},7])"}},
         {entry("app:1"), entry("db:2")},
         {"app:1"}},
        {"an archive without either document names nothing",
         {{"l/layer.tar", "data"}},
         {entry("app:1")},
         {"app:1"}},
    };
    // Each row builds its archive in its own TempDir, so no row sees another's files.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        TarBuilder tar(dir / "images.tar");
        for (const auto& [name, content] : row.files) tar.add(name, content);
        tar.finish();
        // Missing images are a value, not an error. verify_images_tar fails only when the archive
        // cannot be read.
        auto missing = verify_images_tar(dir / "images.tar", row.entries);
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_EQ(*missing, row.missing);
    }
}

TEST(VerifyImagesTar, ReportsArchivesItCannotRead) {
    TempDir dir;
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string expected;
    };
    // Only the "no file" text holds "{}". The loop fills it with the row's path, and the other
    // texts carry no braces and pass through fmt unchanged.
    const std::vector<Row> rows = {
        {"no file", [](const auto&) {},
         "Failed to open {}: No such file or directory (os error 2)"},
        {"invalid JSON in manifest.json",
         [](const auto& p) { TarBuilder(p).add("manifest.json", "[{\"RepoTags\": [}]").finish(); },
         "Invalid manifest.json in images.tar: expected value at line 1 column 16"},
        {"invalid JSON in index.json",
         [](const auto& p) { TarBuilder(p).add("index.json", "{\"a\":1,\"a\":2} x").finish(); },
         "Invalid index.json in images.tar: trailing characters at line 1 column 15"},
        {"manifest.json that is not UTF-8",
         [](const auto& p) { TarBuilder(p).add("manifest.json", "[\"\xff\"]").finish(); },
         "Failed to read manifest.json from images.tar: stream did not contain valid UTF-8"},
        {"a damaged header after a good entry",
         [](const auto& p) { TarBuilder(p).add("a", "x").raw(std::string(512, 'Z')).finish(); },
         "Corrupt images.tar entry: Damaged tar archive"},
        {"a layer cut short after the manifest",
         [](const auto& p) {
             // The manifest fits in one block, so its header and data take 1024 bytes. The layer's
             // header takes 512 more. Cutting the file at 512 * 3 + 1000 bytes leaves exactly 1000
             // of the layer's 4096 bytes.
             TarBuilder(p).add("manifest.json", manifest_naming({"app:1"})).add("l/layer.tar", std::string(4096, 'x')).finish();
             std::filesystem::resize_file(p, 512 * 3 + 1000);
         },
         "Corrupt images.tar entry: Truncated input file (needed 4096 bytes, only 1000 available)"},
        // Found by fuzzing: a GNU header whose sparse fields make libarchive read
        // manifest.json as endless zeros; it was read into memory to the end.
        {"a manifest.json that reads as endless zeros",
         [](const auto& p) { std::filesystem::copy_file(BAYDOCK_SOURCE_DIR "/tests/images/data/sparse-manifest.tar", p); },
         "Failed to read manifest.json from images.tar: the entry is larger than 16777216 bytes"},
        {"an empty file", [](const auto& p) { test::write_text(p, ""); },
         "Corrupt images.tar entry: Unrecognized archive format"},
        {"a compressed archive",
         [](const auto& p) { test::write_text(p, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + std::string(600, '\0')); },
         "Corrupt images.tar entry: Unrecognized archive format"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own file, named after the row, inside the one TempDir.
        const auto path = dir / (std::string(row.name) + ".tar");
        row.make(path);
        auto result = verify_images_tar(path, {entry("app:1")});
        ASSERT_FALSE(result);
        // fmt::runtime is needed because the format text comes from the row at run time, not from
        // a literal.
        EXPECT_EQ(result.error(), fmt::format(fmt::runtime(row.expected), path.string()));
    }
}

// Returns the "rchar:" value from Linux's /proc/self/io, the bytes this process has passed through
// read calls. It returns 0 if the field is not found.
uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(VerifyImagesTar, SkipsLayerDataWithoutReadingIt) {
    TempDir dir;
    // Each layer declares 4 GiB (4 << 30 bytes), so the two together are 8 GiB that a reading
    // verifier would have to pass through.
    constexpr uint64_t layer = 4ull << 30;  // sparse: no disk space used
    TarBuilder(dir / "images.tar")
        .add_hole("aaaa/layer.tar", layer)
        .add_hole("bbbb/layer.tar", layer)
        .add("manifest.json", manifest_naming({"app:1"}))
        .finish();
    // Only the difference across the call counts, so reads made earlier in the process do not
    // matter.
    const uint64_t before = bytes_read_by_this_process();
    auto missing = verify_images_tar(dir / "images.tar", {entry("app:1")});
    const uint64_t read = bytes_read_by_this_process() - before;
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->empty());
    // Under 4 MiB (4 << 20 bytes) is a tiny share of one layer. It leaves room for the headers,
    // the manifest and other reads in the window, while catching any layer being read.
    EXPECT_LT(read, 4u << 20) << "the layers were read, not skipped";
}

// --- pack_images with the stand-in ----------------------------------------------------

class PackWithStandin : public ::testing::Test {
protected:
    // A stale archive and a stale compressed archive are placed in the bundle before every test.
    // Each test then shows whether pack_images kept them or removed them.
    void SetUp() override {
        test::write_text(bundle / "images.tar", "stale archive");
        test::write_text(bundle / "images.tar.gz", "stale compressed archive");
    }
    bool archive_left() const { return std::filesystem::exists(bundle / "images.tar"); }
    // Every docker run but the save's platform question, which runs beside the pulls at
    // no fixed place among them.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        // Runs whose argv ends in "--help" are the platform question. They are dropped so the
        // compared lists depend only on steps with a fixed order.
        for (const auto& argv : standin.calls())
            if (argv.empty() || argv.back() != "--help") out.push_back(fmt::format("{}", fmt::join(argv, " ")));
        return out;
    }

    TempDir dir;
    std::filesystem::path bundle = dir / "bundle";
    // Members are initialised in declaration order. The standin is given the TempDir's path, and
    // `env` activates it only once it is built.
    DockerStandin standin{dir.path()};
    test::EnvGuard env = standin.activate();
    EventLog log;
};

// The rule answers only an inspection whose arguments contain `ref`, so each image can get its own
// RepoDigests.
nlohmann::json inspect_rule(const std::string& ref, const std::string& stdout_text) {
    return {{"command", "image inspect"}, {"args_contain", ref}, {"stdout", stdout_text}};
}

// The save writes an archive whose manifest names the references it was given, so verification
// finds every saved image.
nlohmann::json save_naming_all() { return {{"command", "save"}, {"archive", {{"manifest_from_args", true}}}}; }

TEST_F(PackWithStandin, LeavesEverythingUntouchedWhenDockerIsUnusable) {
    // The availability check fails, so nothing else may happen: no events, no pulls, and both
    // stale files stay as they were.
    standin.set_rules({{{"command", "version"}, {"exit", 1}, {"stderr", "Cannot connect to the Docker daemon"}}});
    auto result = pack_images(bundle, {entry("app:1")}, docker, std::nullopt, log.callback(), test::runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but the "
              "Docker daemon is not reachable. `docker version --format {{.Server.Version}}` failed (exit status: 1): "
              "Cannot connect to the Docker daemon");
    EXPECT_EQ(test::read_text(bundle / "images.tar"), "stale archive");
    EXPECT_TRUE(std::filesystem::exists(bundle / "images.tar.gz"));
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(commands(), std::vector<std::string>{"version --format {{.Server.Version}}"});
}

// Every row ends with the same cleanup. The stale archive rewritten before the row is gone, and so
// is images.tar.gz.
TEST_F(PackWithStandin, FailsWithTheTextOfTheFirstFailingStepAndRemovesTheArchive) {
    const std::string d1 = "sha256:" + std::string(64, '1');
    const std::string d2 = "sha256:" + std::string(64, '2');
    const std::string repo_digest = "[\"reg.example/app@" + d1 + "\"]";
    struct Row {
        const char* name;
        std::vector<DigestEntry> entries;
        std::vector<Json> rules;
        std::string expected;
    };
    // In the mismatch row, the resolved digests are joined with ", " in docker's order (d1, then
    // d1 + "x"). The pin d2 comes from the second field of the entry.
    const std::vector<Row> rows = {
        {"a pull fails",
         {entry("reg.example/app:1"), entry("reg.example/db:1")},
         {{{"command", "pull"}, {"exit", 1}, {"stderr", "manifest unknown\n"}}},
         "Failed to pull image reg.example/app:1: `docker pull --quiet reg.example/app:1` failed (exit status: 1): "
         "manifest unknown"},
        {"a tag fails",
         {entry("reg.example/app:1@" + d1)},
         {{{"command", "tag"}, {"signal", "SIGKILL"}}},
         "Failed to tag pulled image reg.example/app:1@" + d1 + ": `docker tag reg.example/app@" + d1 +
             " reg.example/app:1` failed (signal: 9 (SIGKILL)): "},
        {"both inspections fail, the second's text is given",
         {entry("reg.example/app:1@" + d1)},
         {{{"command", "image inspect"}, {"call", 1}, {"exit", 1}, {"stderr", "first"}},
          {{"command", "image inspect"}, {"call", 2}, {"stdout", "garbage"}}},
         "Failed to inspect pulled image reg.example/app:1@" + d1 +
             ": unparseable RepoDigests for reg.example/app:1@" + d1 + ": expected value at line 1 column 1"},
        {"RepoDigests is null",
         {entry("reg.example/app:1")},
         {inspect_rule("reg.example/app:1", "null\n")},
         "reg.example/app:1 has no registry digest after pull (RepoDigests is empty); the image must come from a "
         "registry"},
        {"RepoDigests holds no item with @",
         {entry("reg.example/app:1")},
         {inspect_rule("reg.example/app:1", "[\"reg.example/app\",\"\"]\n")},
         "reg.example/app:1 has no registry digest after pull (RepoDigests is empty); the image must come from a "
         "registry"},
        {"the registry serves another digest than the pin",
         {entry("reg.example/app:1", d2)},
         {inspect_rule("reg.example/app:1", "[\"reg.example/app@" + d1 + "\",\"mirror.example/app@" + d1 + "x\"]")},
         "reg.example/app:1 resolved to " + d1 + ", " + d1 +
             "x but the release manifest pins " + d2 +
             "; refusing to bundle a different image than the release lists"},
        {"a digest written in the reference wins over the second field",
         {entry("reg.example/app:1@" + d2, d1)},
         {inspect_rule("reg.example/app:1", repo_digest)},
         "reg.example/app:1@" + d2 + " resolved to " + d1 + " but the release manifest pins " + d2 +
             "; refusing to bundle a different image than the release lists"},
        {"the save fails",
         {entry("reg.example/app:1", d1)},
         {inspect_rule("reg.example/app:1", repo_digest),
          {{"command", "save"}, {"exit", 1}, {"stderr", "write /b/images.tar: no space left on device\n"}}},
         "`docker save` failed (exit status: 1): write /b/images.tar: no space left on device"},
        {"the save reports success and writes nothing",
         {entry("reg.example/app:1", d1)},
         {inspect_rule("reg.example/app:1", repo_digest)},
         "docker save reported success but images.tar was not created"},
        {"the archive leaves an image out",
         {entry("reg.example/app:1", d1), entry("reg.example/app:2", d1), entry("reg.example/app:1", d1)},
         {inspect_rule("reg.example/app:1", repo_digest), inspect_rule("reg.example/app:2", repo_digest),
          {{"command", "save"},
           {"archive", {{"manifest_from_args", true}, {"omit", Json::array({"reg.example/app:1"})}}}}},
         "images.tar is missing 2 listed image(s): reg.example/app:1, reg.example/app:1"},
        {"the archive ends halfway through a layer, with success",
         {entry("reg.example/app:1", d1)},
         {inspect_rule("reg.example/app:1", repo_digest),
          {{"command", "save"}, {"archive", {{"manifest_from_args", true}, {"layer_bytes", 65536}, {"truncate", 30000}}}}},
         "Corrupt images.tar entry: Truncated input file (needed 65536 bytes, only 29488 available)"},
        {"the archive is unreadable",
         {entry("reg.example/app:1", d1)},
         {inspect_rule("reg.example/app:1", repo_digest),
          {{"command", "save"},
           {"archive", {{"entries", Json::array({Json::array({"manifest.json", "[oops"})})}}}}},
         "Invalid manifest.json in images.tar: expected value at line 1 column 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ActiveDockerStandin fresh;
        DockerStandin& row_standin = fresh.standin;
        row_standin.set_rules(row.rules);
        // The stale archive is rewritten for each row, so every row shows on its own that its
        // failure removed it.
        test::write_text(bundle / "images.tar", "stale archive");
        auto result = pack_images(bundle, row.entries, docker, std::nullopt, log.callback(), test::runtime());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
        EXPECT_FALSE(archive_left());
        EXPECT_FALSE(std::filesystem::exists(bundle / "images.tar.gz"));
    }
}

// The stand-in's runs of one command, in the order they started.
std::vector<std::string> runs_of(const std::vector<std::string>& commands, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& command : commands)
        if (command.starts_with(prefix)) out.push_back(command);
    return out;
}

// Gives the first occurrence. An absent command gets commands.size(), so it compares as later than
// any command present.
size_t position_of(const std::vector<std::string>& commands, const std::string& command) {
    return static_cast<size_t>(std::find(commands.begin(), commands.end(), command) - commands.begin());
}

// A pull of `ref` that behaves as `extra` says (exit, stderr, sleep, touch, wait_for).
nlohmann::json pull_rule(const std::string& ref, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json rule = {{"command", "pull"}, {"args_contain", ref}};
    rule.update(extra);
    return rule;
}

// Marker files that pulls touch as they start, so one pull can wait for others to run
// beside it: no timing is guessed, and pulls one after another would never get there.
struct Markers {
    std::string path(const std::string& name) const { return (dir / name).string(); }
    TempDir dir{"bd-mark"};
};

// The pulls of a:1 to d:1 touch their markers, wait for "go" and then sleep for their linger. a:1
// lingers 0.3 s, so it ends last. e:1 has no pull rule and does not wait.
TEST_F(PackWithStandin, OverlapsPullsWhileEventsAndChecksKeepTheListOrder) {
    // a:1 to d:1 are held until all four run and e:1 has had time to start beside them
    // (it must not); a:1 then lingers and ends last: the order of the pulls' ends is not
    // the list's, yet everything reported or checked follows the list.
    Markers marks;
    auto held = [&](const std::string& name, double linger) {
        return pull_rule(name + ":1", {{"touch", marks.path(name)}, {"wait_for", {marks.path("go")}}, {"sleep", linger}});
    };
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::vector<Json> rules = {held("a", 0.3), held("b", 0.0), held("c", 0.0), held("d", 0.0)};
    // The digests are numbered by list position, i + 1, so a:1 gets sha256:1 and e:1 gets
    // sha256:5. The result can then be checked against list order.
    for (size_t i = 0; i < names.size(); ++i)
        rules.push_back(inspect_rule(names[i] + ":1", fmt::format("[\"{}@sha256:{}\"]", names[i], i + 1)));
    rules.push_back(save_naming_all());
    standin.set_rules(rules);
    bool fifth_beside_four = false;
    // Waits for the four markers, gives a fifth pull 300 ms to show up in the log, records whether
    // e:1 appeared, and then writes "go" to let the held pulls finish.
    std::thread release([&] {
        auto all_started = [&] {
            for (const char* name : {"a", "b", "c", "d"})
                if (!fs::exists(marks.path(name))) return false;
            return true;
        };
        // At most 2000 waits of 10 ms each, about 20 s. After that, "go" is written anyway, so a
        // failure ends with false checks rather than a hang.
        for (int i = 0; i < 2000 && !all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        try {
            for (const auto& command : commands()) fifth_beside_four |= command == "pull --quiet e:1";
        } catch (const std::exception&) {
            // A log line caught half written: e:1 cannot be told apart this time.
        }
        test::write_text(marks.path("go"), "");
    });
    std::vector<DigestEntry> entries;
    for (const auto& name : names) entries.push_back(entry(name + ":1"));
    auto result = pack_images(bundle, entries, docker, std::nullopt, log.callback(), test::runtime());
    // The thread is joined before any assertion can return, because it uses locals of this test by
    // reference.
    release.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fifth_beside_four) << "a fifth pull started while four ran";
    std::vector<std::string> digests;
    for (const auto& image : *result) digests.push_back(image.digest);
    EXPECT_EQ(digests, (std::vector<std::string>{"sha256:1", "sha256:2", "sha256:3", "sha256:4", "sha256:5"}));
    // Pull events are spread evenly over 0 to 90 percent, 90 / 5 = 18 apart: 0, 18, 36, 54, 72.
    // Saving, verifying and the end follow at 92, 98 and 100.
    EXPECT_EQ(log.events, (std::vector<Event>{
                              {"pulling_images", "Pulling image 1/5: a:1", 0.0},
                              {"pulling_images", "Pulling image 2/5: b:1", 18.0},
                              {"pulling_images", "Pulling image 3/5: c:1", 36.0},
                              {"pulling_images", "Pulling image 4/5: d:1", 54.0},
                              {"pulling_images", "Pulling image 5/5: e:1", 72.0},
                              {"saving_images", "Saving 5 images to images.tar (this can take several minutes)...", 92.0},
                              {"verifying_images", "Verifying images.tar contents...", 98.0},
                              {"images_packed", "Packed 5 images into images.tar.", 100.0},
                          }));

    const auto commands = this->commands();
    const std::string inspect = "image inspect --format {{json .RepoDigests}} ";
    std::vector<std::string> inspections;
    for (const auto& name : names) inspections.push_back(inspect + name + ":1");
    EXPECT_EQ(runs_of(commands, "image inspect"), inspections);
    // Four pulls at once, never a fifth beside them.
    EXPECT_EQ(standin.most_at_once("pull"), 4u);
    // The single save is the last run, with every reference in list order after the output path.
    EXPECT_EQ(commands.back(), "save -o " + (bundle / "images.tar").string() + " a:1 b:1 c:1 d:1 e:1");
}

// Pulls run side by side. The reported failure is the first in list order, not the first in time,
// and no save is attempted.
TEST_F(PackWithStandin, ReportsTheFirstFailingImageInListOrderAndSavesNothing) {
    struct Row {
        const char* name;
        std::vector<Json> rules;  // "{b}" and "{c}" in a marker path: the markers of this row
        std::string expected;
    };
    const std::vector<Row> rows = {
        // b:1 has failed before a:1 ends, but a:1 comes first in the list.
        {"an earlier image fails later",
         {pull_rule("a:1", {{"wait_for", {"{b}", "{c}"}}, {"exit", 1}, {"stderr", "a is gone"}}),
          pull_rule("b:1", {{"touch", "{b}"}, {"exit", 1}, {"stderr", "b is gone"}}), pull_rule("c:1", {{"touch", "{c}"}})},
         "Failed to pull image a:1: `docker pull --quiet a:1` failed (exit status: 1): a is gone"},
        // a:1 passes all its checks first; b:1's failure is the one reported.
        {"a later image fails while an earlier one is pulled",
         {pull_rule("a:1", {{"wait_for", {"{b}", "{c}"}}}), inspect_rule("a:1", "[\"a@sha256:1\"]"),
          pull_rule("b:1", {{"touch", "{b}"}, {"exit", 1}, {"stderr", "b is gone"}}), pull_rule("c:1", {{"touch", "{c}"}})},
         "Failed to pull image b:1: `docker pull --quiet b:1` failed (exit status: 1): b is gone"},
    };
    const std::vector<std::string> listed = {"a:1", "b:1", "c:1", "d:1"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Markers started;
        test::ActiveDockerStandin fresh;
        // Rules are turned into text so that every "{b}" and "{c}" can be swapped for this row's
        // marker paths. "{{{}}}" formats to "{b}".
        std::string rules = Json(row.rules).dump();
        for (const char* name : {"b", "c"}) {
            const std::string placeholder = fmt::format("{{{}}}", name);
            for (size_t at; (at = rules.find(placeholder)) != std::string::npos;)
                rules.replace(at, placeholder.size(), started.path(name));
        }
        // Each row's standin gets the rules only after its placeholders are filled.
        fresh.standin.set_rules(Json::parse(rules).get<std::vector<Json>>());
        // The event log belongs to the fixture and is shared by the rows, so it is emptied first.
        log.events.clear();
        test::write_text(bundle / "images.tar", "stale archive");
        std::vector<DigestEntry> entries;
        for (const auto& ref : listed) entries.push_back(entry(ref));
        // a:1 waits for b:1 and c:1 to start, so at least three pulls run side by side before a:1
        // can end.
        auto result = pack_images(bundle, entries, docker, std::nullopt, log.callback(), test::runtime());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
        EXPECT_FALSE(archive_left());

        // Announced in list order, each as it started (d:1 only if it started before
        // b:1's failure was seen); nothing was saved.
        ASSERT_GE(log.events.size(), 3u);
        ASSERT_LE(log.events.size(), 4u);
        for (size_t i = 0; i < log.events.size(); ++i)
            EXPECT_EQ(log.events[i].message, fmt::format("Pulling image {}/4: {}", i + 1, listed[i]));
        std::set<std::string> pulled;
        for (const auto& call : fresh.standin.calls()) {
            EXPECT_NE(call.front(), "save");
            if (call.front() == "pull") pulled.insert(call.back());
        }
        for (const char* ref : {"a:1", "b:1", "c:1"}) EXPECT_TRUE(pulled.contains(ref)) << ref;
        // Every pull that ran was announced first, so there are never more pulled references than
        // events.
        EXPECT_LE(pulled.size(), log.events.size());
    }
}

// When one image fails, the pulls still running are stopped instead of being waited out.
TEST_F(PackWithStandin, StopsThePullsStillRunningWhenAnImageFails) {
    // a:1 fails once b:1 runs; b:1 would run for a minute.
    Markers started;
    standin.set_rules({pull_rule("a:1", {{"wait_for", {started.path("b")}}, {"exit", 1}, {"stderr", "nope"}}),
                       pull_rule("b:1", {{"touch", started.path("b")}, {"sleep", 60}})});
    const auto start = std::chrono::steady_clock::now();
    auto result = pack_images(bundle, {entry("a:1"), entry("b:1")}, docker, std::nullopt, log.callback(),
                              test::runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to pull image a:1: `docker pull --quiet a:1` failed (exit status: 1): nope");
    // Back long before the slow pull would have ended, and its process is gone (killed
    // and reaped), not left running.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    bool seen = false;
    for (const auto& run : standin.runs()) {
        if (run.argv.back() != "b:1") continue;
        seen = true;
        errno = 0;
        // kill with signal 0 sends nothing and only checks the pid. ESRCH means no such process
        // remains, so it was killed and reaped.
        EXPECT_EQ(::kill(run.pid, 0), -1);
        EXPECT_EQ(errno, ESRCH) << "the pull of b:1 still runs";
    }
    EXPECT_TRUE(seen);
}

TEST_F(PackWithStandin, APullTheRuntimeRefusesFailsThatImage) {
    // A runtime with one worker, shut down before use, refuses every task. The refusal is reported
    // as the failure of the first listed image, a:1.
    auto stopped = common::Runtime::start(1).value();
    stopped->shutdown();
    auto result = pack_images(bundle, {entry("a:1"), entry("b:1")}, docker, std::nullopt, log.callback(), *stopped);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to pull image a:1: task failed: the runtime is shutting down");
    EXPECT_FALSE(archive_left());
}

// The second entry is the same app:1 tag, unpinned. Its pull must wait until the first entry's tag
// and inspection are done.
TEST_F(PackWithStandin, PullsAnImageListedAgainOnlyOnceTheEarlierEntryIsSettled) {
    // app:1 pinned by digest gets its tag from the tag step; the unpinned app:1 after it
    // moves that tag when pulled, so it may not start before the first is inspected.
    const std::string d = "sha256:" + std::string(64, 'a');
    standin.set_rules({inspect_rule("reg.example/app:1", "[\"reg.example/app@" + d + "\"]"),
                       inspect_rule("reg.example/db:1", "[\"reg.example/db@" + d + "\"]"), save_naming_all()});
    auto result = pack_images(bundle, {entry("reg.example/app:1@" + d), entry("reg.example/app:1"),
                                       entry("reg.example/db:1")},
                              docker, std::nullopt, log.callback(), test::runtime());
    ASSERT_TRUE(result) << result.error();
    const auto commands = this->commands();
    const std::string inspect_app = "image inspect --format {{json .RepoDigests}} reg.example/app:1";
    // app:1 is inspected once per listing, so twice.
    ASSERT_EQ(runs_of(commands, inspect_app).size(), 2u);
    // position_of finds the first occurrence. The pinned image is tagged before its inspection,
    // and that inspection runs before the unpinned pull, whose argv carries no "@digest".
    EXPECT_LT(position_of(commands, "tag reg.example/app@" + d + " reg.example/app:1"),
              position_of(commands, inspect_app));
    EXPECT_LT(position_of(commands, inspect_app), position_of(commands, "pull --quiet reg.example/app:1"));
    EXPECT_EQ(log.events[1].message, "Pulling image 2/3: reg.example/app:1");
    EXPECT_EQ(log.events[2].message, "Pulling image 3/3: reg.example/db:1");
}

// The bad reference is listed second, yet only the availability check ran. Every reference is
// checked before the first pull.
TEST_F(PackWithStandin, RefusesAReferenceThatStartsWithADashBeforePullingAnything) {
    auto result = pack_images(bundle, {entry("reg.example/app:1"), entry("--output=/etc/x")}, docker, std::nullopt,
                              log.callback(), test::runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid image reference `--output=/etc/x`: it must not start with '-'");
    EXPECT_FALSE(archive_left());
    EXPECT_EQ(commands(), std::vector<std::string>{"version --format {{.Server.Version}}"});
}

// The repo_digests stored in the result are sorted: "app@…" < "docker.io/…" < "mirror.example/…",
// and "no-at-sign" < "reg.example/other…" < "reg.example/x…".
TEST_F(PackWithStandin, ChoosesTheDigestOfTheListedRepositoryWhenUnpinned) {
    standin.set_rules({
        inspect_rule("app:1", R"(["mirror.example/app@sha256:111","docker.io/library/app@sha256:222","app@sha256:333"])"),
        inspect_rule("reg.example/db:2", R"(["reg.example/other@sha256:999","no-at-sign","reg.example/x@sha256:888"])"),
        save_naming_all(),
    });
    auto result = pack_images(bundle, {entry("app:1"), entry("reg.example/db:2")}, docker, std::nullopt, log.callback(), test::runtime());
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0],
              (ManifestImage{"app:1", "sha256:222",
                             {"app@sha256:333", "docker.io/library/app@sha256:222", "mirror.example/app@sha256:111"}}));
    // No item for the listed repository: the first registry digest.
    EXPECT_EQ((*result)[1].digest, "sha256:999");
    // The item without '@' names no digest and is passed over when choosing, so sha256:999 is
    // taken. The item is still kept in repo_digests.
    EXPECT_EQ((*result)[1].repo_digests,
              (std::vector<std::string>{"no-at-sign", "reg.example/other@sha256:999", "reg.example/x@sha256:888"}));
}

// Also the archive of an engine that writes only an OCI index.json.
TEST_F(PackWithStandin, FallsBackToInspectingTheListedReference) {
    // Inspecting "reg.example/app" fails. pack_images then inspects the listed reference with its
    // digest, which answers.
    const std::string d = "sha256:" + std::string(64, 'a');
    standin.set_rules({{{"command", "image inspect"}, {"args_contain", "reg.example/app"}, {"exit", 1}},
                       inspect_rule("reg.example/app@" + d, "[\"reg.example/app@" + d + "\"]"),
                       {{"command", "save"},
                        {"archive",
                         {{"index", oci_index({annotation("org.opencontainers.image.ref.name", "reg.example/app:latest")})}}}}});
    auto result = pack_images(bundle, {entry("reg.example/app@" + d)}, docker, "linux/amd64", log.callback(), test::runtime());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)[0].digest, d);
    // The platform question is filtered out of commands(). The save still has --platform because
    // the question met no refusal. The saved archive names only "reg.example/app:latest", which
    // satisfies the untagged listing.
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "version --format {{.Server.Version}}",
                              "pull --quiet --platform linux/amd64 reg.example/app@" + d,
                              "image inspect --format {{json .RepoDigests}} reg.example/app",
                              "image inspect --format {{json .RepoDigests}} reg.example/app@" + d,
                              "save -o " + (bundle / "images.tar").string() + " --platform linux/amd64 reg.example/app",
                          }));
}

// The question's answer decides how the one save runs. There is never a second save here, because
// the question already ruled the option in or out.
TEST_F(PackWithStandin, SavesWithThePlatformOnlyWhereTheClientsSaveTakesOne) {
    struct Row {
        const char* name;
        std::optional<nlohmann::json> probe_rule;
        std::optional<std::string> platform;
        std::vector<std::string> runs;  // of save, in order
    };
    // Every save run is compared with the output option included, so this prefix starts each
    // expected save line.
    const std::string save = "save -o " + (bundle / "images.tar").string();
    const Row rows[] = {
        {"the option exists", std::nullopt, "linux/amd64",
         {"save --platform linux/amd64 --help", save + " --platform linux/amd64 app:1"}},
        {"a 20.10 client: one save, without the option",
         Json{{"command", "save"}, {"args_contain", "--help"}, {"exit", 125}, {"stderr", "unknown flag: --platform"}},
         "linux/amd64",
         {"save --platform linux/amd64 --help", save + " app:1"}},
        {"no platform", std::nullopt, std::nullopt, {save + " app:1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ActiveDockerStandin fresh;
        // The inspection rule, then the row's refusal for the question if it has one, then a save
        // that names every reference.
        std::vector<Json> rules = {inspect_rule("app:1", "[\"app@sha256:1\"]")};
        if (row.probe_rule) rules.push_back(*row.probe_rule);
        rules.push_back(save_naming_all());
        fresh.standin.set_rules(rules);
        auto result = pack_images(bundle, {entry("app:1")}, docker, row.platform, log.callback(), test::runtime());
        ASSERT_TRUE(result) << result.error();
        std::vector<std::string> saves;
        for (const auto& argv : fresh.standin.calls())
            if (argv.front() == "save") saves.push_back(fmt::format("{}", fmt::join(argv, " ")));
        EXPECT_EQ(saves, row.runs);
    }
}

// --- pack_images with the real engine and registry ------------------------------------

class PackWithRealEngine : public ::testing::Test {
protected:
    // Members are initialised in declaration order: rig, then its environment, then the bundle
    // under the TempDir.
    DockerRig& rig = DockerRig::shared();
    test::EnvGuard env = rig.activate();
    TempDir dir;
    std::filesystem::path bundle = dir / "bundle";
    EventLog log;
};

// Four entries name three images: pinned by field, pinned inside the reference, unpinned, and app
// listed again. The result has one item per listed entry, but only three distinct images are
// saved.
TEST_F(PackWithRealEngine, PullsPinsAndSavesEveryListedImageOnce) {
    auto app = rig.seed_image(rig.unique_repository("app"), "1", "app one");
    auto worker = rig.seed_image(rig.unique_repository("worker"), "2", "worker two");
    auto db = rig.seed_image(rig.unique_repository("db"), "3", "db three");
    // A leftover compressed archive, which a successful pack is expected to remove.
    test::write_text(bundle / "images.tar.gz", "left over from an earlier build");

    const std::vector<DigestEntry> entries = {
        entry(app.ref, app.digest),                    // pinned in the second field
        entry(worker.ref + "@" + worker.digest),       // pinned as repository:tag@digest
        entry(db.ref),                                 // unpinned
        entry(app.ref, app.digest),                    // listed twice
    };
    // This engine's save has no --platform, so the save runs a second time without it.
    auto result = pack_images(bundle, entries, docker, "linux/amd64", log.callback(), test::runtime());
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(*result, (std::vector<ManifestImage>{
                           {app.ref, app.digest, {app.repository + "@" + app.digest}},
                           {worker.ref + "@" + worker.digest, worker.digest, {worker.repository + "@" + worker.digest}},
                           {db.ref, db.digest, {db.repository + "@" + db.digest}},
                           {app.ref, app.digest, {app.repository + "@" + app.digest}},
                       }));
    // With four entries, pull events are 90 / 4 = 22.5 percent apart. "Saving 3 images" counts the
    // distinct references, while "Packed 4" counts the listed entries.
    EXPECT_EQ(log.events,
              (std::vector<Event>{
                  {"pulling_images", "Pulling image 1/4: " + app.ref, 0.0},
                  {"pulling_images", "Pulling image 2/4: " + worker.ref + "@" + worker.digest, 22.5},
                  {"pulling_images", "Pulling image 3/4: " + db.ref, 45.0},
                  {"pulling_images", "Pulling image 4/4: " + app.ref, 67.5},
                  {"saving_images", "Saving 3 images to images.tar (this can take several minutes)...", 92.0},
                  {"verifying_images", "Verifying images.tar contents...", 98.0},
                  {"images_packed", "Packed 4 images into images.tar.", 100.0},
              }));
    EXPECT_FALSE(std::filesystem::exists(bundle / "images.tar.gz"));

    // The image pinned by digest got its tag on exactly that digest, and was saved by it.
    EXPECT_EQ(rig.docker_ok({"image", "inspect", "--format", "{{json .RepoDigests}}", worker.ref}),
              "[\"" + worker.repository + "@" + worker.digest + "\"]\n");
    auto missing = verify_images_tar(bundle / "images.tar", entries);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->empty());
    // tar -xOf writes manifest.json to standard output, so the tags docker really saved can be
    // read.
    auto listing = common::run_process({.argv = {"tar", "-xOf", (bundle / "images.tar").string(), "manifest.json"}});
    ASSERT_TRUE(listing && listing->status.success());
    auto manifest = nlohmann::json::parse(listing->stdout_bytes);
    std::vector<std::string> saved;
    for (const auto& image : manifest)
        for (const auto& tag : image["RepoTags"]) saved.push_back(tag.get<std::string>());
    // Sorting both sides makes the check ignore the order in which docker lists the images. Each
    // of the three references appears once, worker's by its tag alone.
    std::sort(saved.begin(), saved.end());
    std::vector<std::string> expected = {app.ref, worker.ref, db.ref};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(saved, expected);
}

// docker 28's client speaks to a daemon whose API is older than `save --platform` (1.48):
// it refuses the option after the pulls, as "requires API version", and the save is
// made again without it. The stand-in is that client: the real one for everything else.
TEST_F(PackWithRealEngine, SavesThroughAClientNewerThanItsDaemon) {
    auto app = rig.seed_image(rig.unique_repository("newer"), "1", "saved by a newer client");
    std::filesystem::create_directories(bundle);
    test::ActiveDockerStandin newer;
    // The real docker in the rig's PATH directory. The "*" rule hands it every command that the
    // question and platformed-save rules do not answer.
    const std::string real = (rig.path_dir() / "docker").string();
    newer.standin.set_rules({
        // Its parser knows the option, so the question needs no daemon and passes.
        {{"command", "save"}, {"args_contain", "--help"}, {"stdout", "Usage:  docker save [OPTIONS] IMAGE [IMAGE...]\n"}},
        {{"command", "save"},
         {"args_contain", "--platform"},
         {"exit", 1},
         {"stderr", "\"--platform\" requires API version 1.48, but the Docker daemon API version is 1.41\n"}},
        {{"command", "*"}, {"exec", real}},
    });
    auto result = pack_images(bundle, {entry(app.ref, app.digest)}, docker, "linux/amd64", log.callback(),
                              test::runtime());
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> saves;
    for (const auto& argv : newer.standin.calls())
        if (argv.front() == "save") saves.push_back(fmt::format("{}", fmt::join(argv, " ")));
    const std::string save = "save -o " + (bundle / "images.tar").string();
    // The question passes, the save with the platform is refused, and the save is made again
    // without it: three save runs in all.
    EXPECT_EQ(saves, (std::vector<std::string>{"save --platform linux/amd64 --help",
                                               save + " --platform linux/amd64 " + app.ref, save + " " + app.ref}));
    EXPECT_EQ(test::archive_tags(bundle / "images.tar"), std::set<std::string>{app.ref});
    // docker writes it 0600; it gets the mode of the bundle's other files.
    struct stat st {};
    ASSERT_EQ(::stat((bundle / "images.tar").c_str(), &st), 0);
    // 0666 with the umask cleared. With a umask of 022, for example, the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~common::current_umask());
}

TEST_F(PackWithRealEngine, FindsUntaggedImagesOfTheDefaultRegistryInWhatDockerSaves) {
    // docker save names an image of the default registry by its short form
    // ("baydock-redis:latest"); the list may spell it in full or by digest.
    auto seeded = rig.seed_image(rig.unique_repository("redis"), "7", "a redis stand-in");
    // The rig's own docker pulls and retags the image, then saves it under a short
    // default-registry name, so the archive holds the short form that docker writes.
    rig.docker_ok({"pull", seeded.ref});
    const std::string name = "baydock-redis";
    rig.docker_ok({"tag", seeded.ref, name + ":latest"});
    auto saved = rig.docker({"save", "-o", (dir / "images.tar").string(), name + ":latest"});
    rig.remove_local(name + ":latest");
    ASSERT_TRUE(saved.status.success()) << saved.stderr_bytes;
    ASSERT_EQ(test::archive_tags(dir / "images.tar"), std::set<std::string>{name + ":latest"});

    // Five spellings are listed. Full, "library/" with a digest, bare, and full with ":latest" all
    // match "baydock-redis:latest". Only the other repository is missing.
    auto missing = verify_images_tar(dir / "images.tar", {entry("docker.io/library/" + name),
                                                           entry("library/" + name + "@" + seeded.digest),
                                                           entry(name), entry("docker.io/library/" + name + ":latest"),
                                                           entry("docker.io/library/other")});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::vector<std::string>{"docker.io/library/other"});
}

TEST_F(PackWithRealEngine, RefusesAnImageTheRegistryNowServesDifferently) {
    const std::string repository = rig.unique_repository("moved");
    // The second push under the same tag replaces what the tag serves, so a pull by tag now
    // resolves to moved.digest.
    auto pinned = rig.seed_image(repository, "1", "what the release pinned");
    auto moved = rig.seed_image(repository, "1", "pushed later under the same tag");
    // Without two different digests, the mismatch this test needs could not arise.
    ASSERT_NE(pinned.digest, moved.digest);
    test::write_text(bundle / "images.tar", "stale archive");

    auto result = pack_images(bundle, {entry(pinned.ref, pinned.digest)}, docker, std::nullopt, log.callback(), test::runtime());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), pinned.ref + " resolved to " + moved.digest + " but the release manifest pins " +
                                  pinned.digest + "; refusing to bundle a different image than the release lists");
    // The refusal also removes the stale archive written before the call.
    EXPECT_FALSE(std::filesystem::exists(bundle / "images.tar"));
}

TEST_F(PackWithRealEngine, ReportsAnImageThatCannotBePulled) {
    const std::string ref = rig.registry() + "/test/never-pushed:1";
    test::write_text(bundle / "images.tar", "stale archive");
    auto result = pack_images(bundle, {entry(ref)}, docker, std::nullopt, log.callback(), test::runtime());
    ASSERT_FALSE(result);
    // The registry's own words after the status are not fixed, so only the start and "not found"
    // are checked.
    EXPECT_THAT(result.error(),
                ::testing::StartsWith("Failed to pull image " + ref + ": `docker pull --quiet " + ref +
                                      "` failed (exit status: 1): "));
    EXPECT_THAT(result.error(), HasSubstr("not found"));
    EXPECT_FALSE(std::filesystem::exists(bundle / "images.tar"));
}

}  // namespace
}  // namespace baydock::images
