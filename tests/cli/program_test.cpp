// ov-baydock-cli end to end: the built program run as a child process against the
// loopback release server, the rig's real docker engine and registry, and real xorriso.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command_line.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "support/archive_maker.hpp"
#include "support/docker_rig.hpp"
#include "support/proxy.hpp"
#include "support/release_pair.hpp"
#include "support/release_server.hpp"
#include "support/running_program.hpp"
#include "support/test_support.hpp"

namespace baydock::cli {
namespace {

namespace fs = std::filesystem;
using Names = test::Names;
using Ordered = nlohmann::ordered_json;

const std::string kProgram = std::string(BAYDOCK_BINARY_DIR) + "/ov-baydock-cli";
const char* const kVersion = "1.0.0";
const char* const kCandidate = "1.0.0-rc1";

using test::Outcome;
using test::run_child;
using test::RunningProgram;
using test::process_alive;
using test::sha256sum;

Names cli(const Names& args) {
    Names argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the program in `dir` as its working folder.
Names in_folder(const fs::path& dir) {
    return {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()};
}

// `sha256sum -c` in the folder: every line checks out, and nothing is missing from it.
void expect_checksums_pass(const fs::path& dir) { EXPECT_EQ(test::checksum_failures(dir), ""); }

Names keys(const Ordered& object) {
    Names names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

const Names kResultKeys = {"schema",       "status",       "builder",       "mode",       "format",
                           "requested_version", "version", "kind",          "fallback_full", "profiles",
                           "storage",      "images_total", "images_packed", "layout_dir", "iso_path",
                           "artifacts",    "warnings",     "message",       "error"};

// The release every build here asks for, on a server that lives as long as the program:
// four images in the rig's registry, two of them behind profiles, published as 1.0.0
// and as the release candidate that stable@rc names.
class Release {
public:
    static Release& shared() {
        static Release release;
        return release;
    }

    test::DockerRig& rig = test::DockerRig::shared();
    test::ReleaseServer server;
    std::map<std::string, test::SeededImage> images;  // by service name

    // What every child needs: the rig's engine first on PATH and the release server.
    std::map<std::string, std::string> env() const {
        auto vars = rig.environment();
        vars["OV_RELEASE_BASE_URL"] = server.base_url();
        return vars;
    }

    // The inventory of an appliance that holds the named services' images.
    std::string inventory(const Names& held, bool storage = true) const {
        Ordered doc = Ordered::object();
        doc["schema_version"] = 1;
        doc["kind"] = "ov-offline-inventory";
        doc["generated_at"] = "2026-01-01T00:00:00Z";
        doc["version"] = "0.9.0";
        doc["compose_profiles"] = Names{"analytics"};
        doc["effective_profiles"] = Names{};
        doc["preferences"] = Ordered::object();
        doc["preferences"]["storage"] = storage;
        doc["images"] = Ordered::array();
        for (const auto& name : held) {
            const auto& image = images.at(name);
            doc["images"].push_back({{"ref", image.ref}, {"repo_digests", {image.repository + "@" + image.digest}}});
        }
        return doc.dump(2);
    }

private:
    Release() {
        for (const char* name : {"core", "worker", "analytics", "seaweedfs"})
            images[name] = rig.seed_image(rig.unique_repository(name), "1.0", std::string("cli image ") + name);
        const std::string compose = fmt::format(
            "services:\n"
            "  core:\n    image: {}\n"
            "  worker:\n    image: {}\n"
            "  analytics:\n    image: {}\n    profiles: [analytics]\n"
            "  seaweedfs:\n    image: {}\n    profiles: [storage]\n",
            images["core"].ref, images["worker"].ref, images["analytics"].ref, images["seaweedfs"].ref);
        std::string digests;
        for (const char* name : {"core", "worker", "analytics", "seaweedfs"})
            digests += fmt::format("{}\t{}\n", images[name].ref, images[name].digest);
        publish(kVersion, compose, digests);
        // The candidate carries notes whose name Joliet cannot keep.
        publish(kCandidate, compose, digests, {{"notes: what's new?.txt", "new\n"}});
        server.put("/dist-tags/stable@rc.json", fmt::format("{{\"version\": \"{}\"}}", kCandidate));
    }

    void publish(const std::string& version, const std::string& compose, const std::string& digests,
                 const std::map<std::string, std::string>& more = {}) {
        test::TempDir source("bd-rel");
        test::write_text(source / "docker-compose.yml", compose);
        test::write_text(source / "image-digests.tsv", digests);
        Names argv = {"tar", "-C", source.path().string(), "-czf", (source / "bundle.tar.gz").string(),
                      "docker-compose.yml", "image-digests.tsv"};
        for (const auto& [name, content] : more) {
            test::write_text(source / name, content);
            argv.push_back(name);
        }
        auto tar = common::run_process({.argv = argv});
        if (!tar || !tar->status.success()) throw std::runtime_error("tar could not make the release archive");
        server.put(fmt::format("/releases/{}/orvane-bundle-{}.tar.gz", version, version),
                   test::read_text(source / "bundle.tar.gz"));
    }
};

class Program : public ::testing::Test {
protected:
    Release& release = Release::shared();
    test::TempDir work{"bd-cli"};
    fs::path out = work / "out";

    // Checks what every finished build writes: the same bytes on standard output and in
    // the result file, the keys in order, and artifacts whose digests sha256sum confirms.
    // Relative artifact paths are taken from `base`, the program's working folder.
    Ordered result_of(const Outcome& outcome, const fs::path& file, const fs::path& base = {}) {
        EXPECT_EQ(test::read_text(file), outcome.out);
        EXPECT_EQ(outcome.out.back(), '\n');
        Ordered doc = Ordered::parse(outcome.out);
        EXPECT_EQ(keys(doc), kResultKeys);
        for (const auto& artifact : doc["artifacts"]) {
            fs::path path = base / artifact["path"].get<std::string>();
            SCOPED_TRACE(path.string());
            EXPECT_EQ(keys(artifact), (Names{"role", "path", "bytes", "sha256"}));
            EXPECT_EQ(artifact["sha256"], sha256sum(path));
            EXPECT_EQ(artifact["bytes"], fs::file_size(path));
        }
        return doc;
    }

    static Names roles(const Ordered& doc) {
        Names names;
        for (const auto& artifact : doc["artifacts"]) names.push_back(artifact["role"]);
        return names;
    }
};

// The failed-run document: the initial values and the failure.
std::string failed_document(const std::string& mode, const std::string& format, const std::string& requested,
                            const fs::path& out, int code, const std::string& message) {
    Ordered doc = Ordered::object();
    doc["schema"] = "ov-baydock-build-result/v1";
    doc["status"] = "error";
    doc["builder"] = {{"name", "ov-baydock"}, {"version", "0.1.8"}, {"interface", "cli"}};
    doc["mode"] = mode;
    doc["format"] = format;
    doc["requested_version"] = requested;
    doc["version"] = nullptr;
    doc["kind"] = nullptr;
    doc["fallback_full"] = false;
    doc["profiles"] = Ordered::array();
    doc["storage"] = nullptr;
    doc["images_total"] = 0;
    doc["images_packed"] = 0;
    doc["layout_dir"] = (out / "layout").string();
    doc["iso_path"] = nullptr;
    doc["artifacts"] = Ordered::array();
    doc["warnings"] = Ordered::array();
    doc["message"] = message;
    doc["error"] = {{"exit_code", code}, {"message", message}};
    return doc.dump(2) + "\n";
}

// --- runs that build nothing ----------------------------------------------------------

TEST_F(Program, AnswersHelpVersionAndUsageErrorsWithoutCreatingAnything) {
    const std::string usage_error = "error: {}\n\n" + kUsageText + "\n";
    struct Row {
        const char* name;
        Names args;
        int code;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"help", {"--help", "build"}, 0, kUsageText, ""},
        {"version", {"-V"}, 0, "ov-baydock-cli 0.1.8\n", ""},
        {"no argument", {}, 2, "", fmt::format(fmt::runtime(usage_error), "a command is required (build)")},
        {"a bad option after valid ones", {"build", "--full", "--version", "1.0", "--out", "o", "--result-json", "r", "-x"},
         2, "", fmt::format(fmt::runtime(usage_error), "unknown option `-x`")},
        {"a failed rule", {"build", "--full", "--version", "1.0", "--out", "o", "--inventory", "i.json"}, 2, "",
         fmt::format(fmt::runtime(usage_error), "--inventory only applies to --delta")},
        // A result there would overwrite the bundle's own files, or take the ISO's place.
        {"a result file inside the layout folder",
         {"build", "--full", "--version", "1.0", "--out", "o", "--result-json", "./o/layout/bundle-manifest.json"}, 2, "",
         fmt::format(fmt::runtime(usage_error), "--result-json ./o/layout/bundle-manifest.json is inside the bundle "
                                                "folder o/layout: choose a file outside it")},
        {"a result file at the ISO's name",
         {"build", "--full", "--version", "1.0", "--out", "o", "--format", "iso", "--result-json",
          "o/ov-offline-full-1.0.iso"},
         2, "",
         fmt::format(fmt::runtime(usage_error),
                     "--result-json o/ov-offline-full-1.0.iso is the ISO's name: choose another file")},
        {"a proxy it cannot use", {"build", "--full", "--version", "1.0", "--out", "o", "--proxy", "ftp://x"}, 2, "",
         fmt::format(fmt::runtime(usage_error), "--proxy must be an http or https proxy URL with a host (`ftp://x`: "
                                                "the scheme `ftp` is not http or https)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome r = run_child(cli(row.args), release.env(), in_folder(work.path()));
        EXPECT_EQ(r.code(), row.code);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

// --- full builds ----------------------------------------------------------------------

TEST_F(Program, BuildsAFullFolder) {
    // A profile the release does not define is built without, and said so.
    Outcome r = run_child(
        cli({"build", "--full", "--version", kVersion, "--out", out.string(), "--profiles", "analytics,bogus"}),
        release.env());
    ASSERT_EQ(r.code(), 0) << r.err;
    const std::string undefined = "Requested profiles not defined by 1.0.0 were ignored: bogus";

    // One line per stage, the download's first line, then the warning and the summary.
    Names lines = r.err_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "[downloading] Initiating bundle download...");
    EXPECT_EQ(lines[lines.size() - 3], "[completed] Bundle downloaded, filtered, and all images packed into images.tar.");
    EXPECT_EQ(lines[lines.size() - 2], "warning: " + undefined);
    EXPECT_EQ(lines.back(), "Full bundle with 3 images.");
    for (const char* stage : {"[extracting] ", "[filtering] ", "[pulling_images] ", "[saving_images] "})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(stage); }), 1)
            << stage;

    Ordered doc = result_of(r, out / "result.json");
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["mode"], "full");
    EXPECT_EQ(doc["format"], "folder");
    EXPECT_EQ(doc["requested_version"], kVersion);
    EXPECT_EQ(doc["version"], kVersion);
    EXPECT_EQ(doc["kind"], "full");
    EXPECT_EQ(doc["fallback_full"], false);
    EXPECT_EQ(doc["profiles"], Ordered(Names{"analytics", "bogus"}));
    EXPECT_EQ(doc["storage"], "disabled");
    EXPECT_EQ(doc["images_total"], 3);
    EXPECT_EQ(doc["images_packed"], 3);
    EXPECT_EQ(doc["layout_dir"], (out / "layout").string());
    EXPECT_EQ(doc["iso_path"], nullptr);
    EXPECT_EQ(doc["warnings"], Ordered(Names{undefined}));
    EXPECT_EQ(doc["message"], "Full bundle with 3 images.");
    EXPECT_EQ(doc["error"], nullptr);
    // A folder build refreshes the checksums too: they always match what was built.
    EXPECT_EQ(roles(doc), (Names{"manifest", "images", "checksums"}));
    EXPECT_EQ(doc["artifacts"][1]["path"], (out / "layout" / "images.tar").string());
    expect_checksums_pass(out / "layout");
    // docker save writes images.tar 0600; it gets the mode of the bundle's other files.
    for (const char* name : {"images.tar", "bundle-manifest.json", "SHA256SUMS"}) {
        struct stat st {};
        ASSERT_EQ(::stat((out / "layout" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~common::current_umask()) << name;
    }
}

TEST_F(Program, BuildsAFullIsoForAChannelAndNeverWritesThroughAnOldIso) {
    // An ISO left at the name as a link to a file elsewhere: mastering must replace the
    // link, not write the new image into that file.
    fs::create_directories(out);
    test::write_text(work / "elsewhere", "not an iso");
    fs::create_symlink(work / "elsewhere", out / "ov-offline-full-stable_rc.iso");
    const fs::path result_file = work / "results" / "full.json";

    Outcome r = run_child(cli({"build", "--full", "--version", " stable@rc ", "--out", out.string(), "--format", "iso",
                     "--result-json", result_file.string()}),
                release.env());
    ASSERT_EQ(r.code(), 0) << r.err;
    // The notes' name is not the same where the media is read through Joliet: the build
    // succeeds and says so.
    const std::string joliet = "Joliet renames `notes: what's new?.txt` to `notes_ what's new_.txt`: where the ISO is "
                               "read through Joliet (Windows), SHA256SUMS does not check it there; Rock Ridge keeps "
                               "the name";
    const Names lines = r.err_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "warning: " + joliet);
    EXPECT_EQ(lines.back(), "Full bundle with 4 images.");
    EXPECT_FALSE(fs::exists(out / "result.json"));

    Ordered doc = result_of(r, result_file);
    const fs::path iso = out / "ov-offline-full-stable_rc.iso";
    EXPECT_EQ(doc["requested_version"], "stable@rc");
    EXPECT_EQ(doc["version"], kCandidate);
    EXPECT_EQ(doc["warnings"], Ordered(Names{joliet}));
    EXPECT_EQ(doc["format"], "iso");
    EXPECT_EQ(doc["storage"], "enabled");
    EXPECT_EQ(doc["iso_path"], iso.string());
    EXPECT_EQ(roles(doc), (Names{"manifest", "images", "checksums", "iso"}));
    EXPECT_EQ(doc["artifacts"][1]["path"], (out / "layout" / "images.tar.gz").string());
    EXPECT_EQ(doc["artifacts"][3]["path"], iso.string());
    // Compressed by mastering: images.tar is gone, and images.tar.gz holds what docker
    // itself saves of those images.
    EXPECT_FALSE(fs::exists(out / "layout" / "images.tar"));
    auto unpacked = common::run_process({.argv = {"gzip", "-dc", (out / "layout" / "images.tar.gz").string()}});
    ASSERT_TRUE(unpacked && unpacked->status.success());
    Names save = {"save", "-o", (work / "by-docker.tar").string()};
    for (const char* name : {"core", "worker", "analytics", "seaweedfs"}) save.push_back(release.images[name].ref);
    release.rig.docker_ok(save);
    EXPECT_EQ(test::archive_difference(unpacked->stdout_bytes, test::read_text(work / "by-docker.tar")), "");
    // Readable by others like the bundle's other files (docker save makes images.tar 0600).
    for (const char* name : {"images.tar.gz", "bundle-manifest.json", "SHA256SUMS"}) {
        struct stat st {};
        ASSERT_EQ(::stat((out / "layout" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~common::current_umask()) << name;
    }

    EXPECT_FALSE(fs::is_symlink(iso));
    EXPECT_EQ(test::read_text(work / "elsewhere"), "not an iso");
    auto info = common::run_process({.argv = {"isoinfo", "-d", "-i", iso.string()}});
    ASSERT_TRUE(info && info->status.success());
    EXPECT_NE(info->stdout_bytes.find("Volume id: OV_OFFLINE_STABLE_RC\n"), std::string::npos) << info->stdout_bytes;
}

TEST_F(Program, SurvivesClosedStandardDescriptorsAndAGoneReader) {
    // Started with standard output and error closed, the program must hold both open on
    // /dev/null: otherwise the next file or pipe it opens takes their numbers, and what it
    // prints, or what a tool it runs says (which it passes on, escaped, to its standard
    // error), lands there. The ISO tool it runs (the real xorriso behind a wrapper) tells
    // what its two output streams are (the pipe that carries the image into the ISO file,
    // the pipe its words come back through) and what the program's standard error is.
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    test::write_text(bin / "xorriso",
                     fmt::format("#!/bin/sh\n"
                                 "if [ \"$1\" = -as ]; then\n"
                                 "  out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\n"
                                 "  echo \"${{out%%:*}} ${{err%%:*}} $(readlink /proc/$PPID/fd/2)\" >'{}'\n"
                                 "fi\n"
                                 "exec /usr/bin/xorriso \"$@\"\n",
                                 (work / "inherited").string()));
    fs::permissions(bin / "xorriso", fs::perms::owner_all);
    auto env = release.env();
    env["PATH"] = bin.string() + ":" + env["PATH"];
    Outcome closed = run_child(cli({"build", "--full", "--version", kVersion, "--out", out.string(), "--format", "iso"}),
                               env, {"sh", "-c", "exec \"$@\" >&- 2>&-", "sh"});
    EXPECT_EQ(closed.code(), 0);
    EXPECT_EQ(test::read_text(work / "inherited"), "pipe pipe /dev/null\n");
    Ordered doc = Ordered::parse(test::read_text(out / "result.json"));
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["images_packed"], 4);

    // A reader that has gone: writing standard output fails, the run still earns its code.
    const Names gone_reader = {"python3", "-c",
                               "import os, subprocess, sys\n"
                               "r, w = os.pipe()\n"
                               "os.close(r)\n"
                               "sys.exit(subprocess.call(sys.argv[1:], stdout=w, stderr=w))\n"};
    Outcome gone = run_child(cli({"build", "--delta", "--version", kVersion, "--out", (work / "gone").string(), "--inventory",
                        (work / "absent.json").string()}),
                   release.env(), gone_reader);
    EXPECT_EQ(gone.code(), 3);
    EXPECT_EQ(Ordered::parse(test::read_text(work / "gone" / "result.json"))["error"]["exit_code"], 3);
}

// --- patch bundles --------------------------------------------------------------------

TEST_F(Program, BuildsPatchBundles) {
    struct Row {
        const char* name;
        Names held;
        bool storage;
        std::string kind;
        uint64_t packed;
        Names profiles;
        std::string message;
        Names roles;
    };
    const Row rows[] = {
        {"delta", {"core", "worker"}, true, "delta", 2, {"analytics", "storage"},
         "Delta bundle: 2 of 4 required images packed into images.tar (2 already on the appliance).",
         {"manifest", "images", "checksums"}},
        {"config-only", {"core", "worker", "analytics"}, false, "config-only", 0, {"analytics"},
         "Config-only bundle: the appliance already holds all 3 required images, so no images.tar is included.",
         {"manifest", "checksums"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dir = work / row.name;
        test::write_text(work / "inventory.json", release.inventory(row.held, row.storage));
        Outcome r = run_child(cli({"build", "--delta", "--version", kVersion, "--out", dir.string(), "--inventory",
                         (work / "inventory.json").string()}),
                    release.env());
        ASSERT_EQ(r.code(), 0) << r.err;
        Names lines = r.err_lines();
        EXPECT_EQ(lines.back(), row.message);
        EXPECT_EQ(lines[lines.size() - 2], "[completed] " + row.message);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            fmt::format("[resolving_delta] Comparing release {} against the appliance inventory "
                                        "(running 0.9.0)...",
                                        kVersion)),
                  lines.end());

        Ordered doc = result_of(r, dir / "result.json");
        EXPECT_EQ(doc["status"], "ok");
        EXPECT_EQ(doc["mode"], "delta");
        EXPECT_EQ(doc["kind"], row.kind);
        EXPECT_EQ(doc["version"], kVersion);
        EXPECT_EQ(doc["fallback_full"], false);
        EXPECT_EQ(doc["profiles"], Ordered(row.profiles));
        EXPECT_EQ(doc["images_packed"], row.packed);
        EXPECT_EQ(doc["message"], row.message);
        EXPECT_EQ(roles(doc), row.roles);
    }
}

TEST_F(Program, FallsBackToAFullBundleWhenTheInventoryPathIsBlank) {
    // A blank path names a real file here, so the inventory check passes, and the delta
    // run then finds no inventory path at all.
    test::write_text(work / "  ", release.inventory({"core"}));
    Outcome r = run_child(cli({"build", "--delta", "--version", kVersion, "--out", "out", "--inventory", "  "}), release.env(),
                in_folder(work.path()));
    ASSERT_EQ(r.code(), 0) << r.err;
    const std::string message = "No inventory was provided, so a FULL bundle with 4 images was built instead of a delta.";
    EXPECT_EQ(r.err_lines().back(), message);
    Ordered doc = result_of(r, out / "result.json", work.path());
    EXPECT_EQ(doc["mode"], "delta");
    EXPECT_EQ(doc["kind"], "full");
    EXPECT_EQ(doc["fallback_full"], true);
    EXPECT_EQ(doc["layout_dir"], "out/layout");
    EXPECT_EQ(doc["message"], message);
}

TEST_F(Program, ReadsTheInventoryOnce) {
    // A FIFO gives its content to the first reader only: a second read of the file would
    // find it empty and refuse it. The release is not on the server, so the run ends at
    // the download, after the inventory was taken.
    const fs::path fifo = work / "inventory.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // keeps the content until the program has read it
    ASSERT_GE(held, 0);
    const std::string text = release.inventory({"core"});
    ASSERT_EQ(::write(held, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::thread closer([held] {
        for (int waited = 0; waited < 3000; ++waited) {
            int unread = 0;
            if (::ioctl(held, FIONREAD, &unread) != 0 || unread == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(held);  // the program's read then ends
    });
    Outcome r = run_child(cli({"build", "--delta", "--version", "9.9.9", "--out", out.string(), "--inventory",
                               fifo.string()}),
                          release.env());
    closer.join();
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_EQ(r.err_lines().back(), "error: Download failed with status: 404 Not Found (" +
                                        release.server.url("/releases/9.9.9/orvane-bundle-9.9.9.tar.gz") + ")");
}

// --- building again into a used folder ------------------------------------------------

TEST_F(Program, BuildsANewReleaseIntoTheOutFolderOfAnyEarlierBuild) {
    using Shape = test::ReleasePair::Shape;
    for (Shape shape : {Shape::flat, Shape::nested}) {
        const auto pair = test::publish_release_pair(release.server, release.rig, shape);
        test::write_text(work / "inventory.json", pair.earlier_inventory());
        struct Row {
            const char* name;
            Names earlier;  // the earlier build's arguments after "build"; none: an empty folder
        };
        const Row rows[] = {
            {"an empty folder", {}},
            {"an earlier full build", {"--full", "--version", pair.earlier_version}},
            {"an earlier ISO build", {"--full", "--version", pair.earlier_version, "--format", "iso"}},
            {"an earlier patch build",
             {"--delta", "--version", pair.earlier_version, "--inventory", (work / "inventory.json").string()}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(pair.new_version + ", " + row.name);
            const fs::path dir = work / pair.new_version / row.name;
            fs::create_directories(dir / "layout");
            if (!row.earlier.empty()) {
                Names args = {"build", "--out", dir.string()};
                args.insert(args.end(), row.earlier.begin(), row.earlier.end());
                Outcome earlier = run_child(cli(args), release.env());
                ASSERT_EQ(earlier.code(), 0) << earlier.err;
            }

            Outcome r = run_child(cli({"build", "--full", "--version", pair.new_version, "--out", dir.string()}),
                                  release.env());
            ASSERT_EQ(r.code(), 0) << r.err;
            // The new release's bundle, whole, and nothing of the earlier one.
            const fs::path layout = dir / "layout";
            EXPECT_EQ(test::read_text(layout / "docker-compose.yml"), pair.new_compose);
            EXPECT_EQ(test::read_text(layout / "image-digests.tsv"), pair.new_digests);
            EXPECT_EQ(test::archive_tags(layout / "images.tar"), std::set<std::string>{pair.new_core.ref});
            auto names = pair.new_bundle_names();
            names.insert("SHA256SUMS");
            EXPECT_EQ(test::names_in(layout), names);
            expect_checksums_pass(layout);
            Ordered doc = result_of(r, dir / "result.json");
            EXPECT_EQ(doc["version"], pair.new_version);
            EXPECT_EQ(doc["images_packed"], 1);
        }
    }
}

// --- failures and their exit codes ----------------------------------------------------

TEST_F(Program, ReportsEachFailureWithItsExitCode) {
    const fs::path no_docker = work / "no-docker";
    fs::create_directories(no_docker);
    const fs::path plain = work / "plain";
    test::write_text(plain, "a file");
    const std::string missing_inventory = (work / "absent.json").string();
    const fs::path theirs = work / "theirs" / "layout";
    test::write_text(theirs / "keep.txt", "mine");
    // A name a build writes does not make the folder a build's.
    test::write_text(theirs / "bundle-profiles", "");
    struct Row {
        const char* name;
        Names args;  // after "build"
        std::map<std::string, std::string> env;  // on top of the release's
        std::string mode;
        std::string requested;
        fs::path out;
        int code;
        std::string message;
        std::optional<std::string> warning;  // the result file could not be written
        bool downloads;
    };
    const Row rows[] = {
        {"inventory that cannot be read",
         {"--delta", "--version", kVersion, "--out", (work / "a").string(), "--inventory", missing_inventory}, {},
         "delta", kVersion, work / "a", 3,
         "Cannot read inventory " + missing_inventory + ": No such file or directory (os error 2)", std::nullopt,
         false},
        {"docker missing", {"--full", "--version", kVersion, "--out", (work / "b").string()},
         {{"PATH", no_docker.string()}}, "full", kVersion, work / "b", 4,
         "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but is not "
         "available: could not run `docker version --format {{.Server.Version}}`: No such file or directory (os error "
         "2)",
         std::nullopt, false},
        {"release not on the server", {"--full", "--version", "9.9.9", "--out", (work / "c").string()}, {}, "full",
         "9.9.9", work / "c", 1,
         "Download failed with status: 404 Not Found (" +
             release.server.url("/releases/9.9.9/orvane-bundle-9.9.9.tar.gz") + ")",
         std::nullopt, true},
        {"a layout folder holding someone's files", {"--full", "--version", kVersion, "--out", (work / "theirs").string()},
         {}, "full", kVersion, work / "theirs", 1,
         theirs.string() + " holds files that are not a bundle built here: move them away or choose another --out folder",
         std::nullopt, false},
        {"output folder is a file", {"--full", "--version", kVersion, "--out", plain.string()}, {}, "full", kVersion,
         plain, 1, "Cannot create output directory " + plain.string() + ": Not a directory (os error 20)",
         "warning: could not write " + plain.string() + "/result.json: Not a directory (os error 20)", false},
    };
    auto downloads = [&] {
        size_t n = 0;
        for (const auto& request : release.server.requests())
            if (request.path.starts_with("/releases/")) ++n;
        return n;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Names args = {"build"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto env = release.env();
        for (const auto& [name, value] : row.env) env[name] = value;
        const size_t downloads_before = downloads();

        Outcome r = run_child(cli(args), env);
        EXPECT_EQ(r.code(), row.code) << r.err;
        EXPECT_EQ(downloads() > downloads_before, row.downloads);

        // Progress lines may come first; the run ends with the warning, if any, and the error.
        Names tail;
        if (row.warning) tail.push_back(*row.warning);
        tail.push_back("error: " + row.message);
        Names lines = r.err_lines();
        ASSERT_GE(lines.size(), tail.size());
        EXPECT_EQ(Names(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);

        const std::string doc = failed_document(row.mode, "folder", row.requested, row.out, row.code, row.message);
        EXPECT_EQ(r.out, doc);
        if (!row.warning) {
            EXPECT_EQ(test::read_text(row.out / "result.json"), doc);
        }
    }
    EXPECT_EQ(test::names_in(theirs), (std::set<std::string>{"bundle-profiles", "keep.txt"}));
    EXPECT_EQ(test::read_text(theirs / "keep.txt"), "mine");
}

// Only a release that is really there replaces the last good bundle: whatever keeps the
// archive from coming leaves the layout folder, its checksums and the ISO as they were,
// and the same --out folder builds again afterwards.
// xorriso takes no path of 4096 bytes or more, and is given the build's folder, absolute,
// joined with each entry: for an ISO build such an entry is refused as the release is
// unpacked, before any image is pulled, not by the tool after every image was saved.
TEST_F(Program, AnIsoBuildRefusesAtUnpackingAPathTheIsoToolCannotTake) {
    const std::string version = "1.0.0-long";
    test::TempDir source("bd-rel");
    test::write_text(source / "docker-compose.yml", "services: {}\n");
    test::write_text(source / "image-digests.tsv", release.images.at("core").ref + "\n");
    // 4090 bytes below the folder: a path like any other for a folder build.
    const std::string folder(199, 'd');
    test::make_deep_tree(source.path(), 20, folder, std::string(4090 - 20 * 200, 'f'), "long");
    std::string entry;
    for (int i = 0; i < 20; ++i) entry += folder + "/";
    entry += std::string(4090 - 20 * 200, 'f');
    ASSERT_EQ(entry.size(), 4090u);
    auto tar = common::run_process({.argv = {"tar", "-C", source.path().string(), "-czf", (work / "long.tar.gz").string(),
                                             "docker-compose.yml", "image-digests.tsv", folder}});
    ASSERT_TRUE(tar && tar->status.success());
    release.server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version), test::read_text(work / "long.tar.gz"));

    const auto pulls_before = release.server.requests().size();
    Outcome r = run_child(cli({"build", "--full", "--version", version, "--out", out.string(), "--format", "iso"}),
                          release.env());
    EXPECT_EQ(r.code(), 1) << r.err;
    ASSERT_FALSE(r.err_lines().empty());
    const std::string last = r.err_lines().back();
    EXPECT_TRUE(last.starts_with("error: Extraction failed: Cannot unpack `" + entry.substr(0, 120) +
                                 "...`: the ISO tool would be given it as a path of "))
        << last;
    EXPECT_TRUE(last.ends_with(" bytes below " + fs::absolute(out / "layout").string() +
                               ", longer than the 4095 bytes it takes"))
        << last;
    // Nothing was pulled: the only requests were for the archive.
    EXPECT_EQ(release.server.requests().size(), pulls_before + 1);
    for (const auto& line : r.err_lines()) EXPECT_FALSE(line.starts_with("[pulling_images]")) << line;
}

TEST_F(Program, AFailedBuildLeavesTheLastGoodBundleAndTheOutFolderBuildsAgain) {
    test::TinyProxy guarded(test::TinyProxy::Credentials{"op", "secret"});
    test::SilentListener refusing(test::SilentListener::Mode::refuses);
    test::write_text(work / "inventory.json", release.inventory({"core"}));
    const Names good = {"build", "--full", "--version", kVersion, "--out", out.string(), "--format", "iso"};
    Outcome first = run_child(cli(good), release.env());
    ASSERT_EQ(first.code(), 0) << first.err;
    const fs::path layout = out / "layout";
    const fs::path iso = out / "ov-offline-full-1.0.0.iso";
    const auto names = test::names_in(layout);
    const auto before = test::tree_contents(layout);
    const std::string sums = test::read_text(layout / "SHA256SUMS");
    const std::string iso_digest = sha256sum(iso);

    struct Row {
        const char* name;
        Names args;  // after the mode
        std::map<std::string, std::string> env;  // on top of the release's
        std::string error;  // a prefix of the last line
    };
    const Row rows[] = {
        {"a release not on the server", {"--version", "7.7.7"}, {}, "error: Download failed with status: 404 Not Found"},
        {"a proxy that refuses the request", {"--version", kVersion, "--proxy", guarded.url()}, {},
         "error: Download failed with status: 407 Proxy Authentication Required"},
        {"a server out of reach", {"--version", kVersion}, {{"OV_RELEASE_BASE_URL", refusing.url("")}},
         "error: Failed to initiate download: "},
        // The release server may be fine: it is the proxy that cannot be reached.
        {"a proxy out of reach", {"--version", kVersion, "--proxy", refusing.url("")}, {},
         "error: Failed to initiate download: " + release.server.url("/releases/" + std::string(kVersion) +
                                                                     "/orvane-bundle-" + kVersion + ".tar.gz") +
             ": could not reach the proxy " + refusing.url("/") + ": Couldn't connect to server"},
    };
    for (const auto& row : rows) {
        for (const Names& mode : {Names{"--full"}, Names{"--delta", "--inventory", (work / "inventory.json").string()}}) {
            SCOPED_TRACE(fmt::format("{}, {}", mode.front(), row.name));
            Names args = {"build", "--out", out.string(), "--format", "iso"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.insert(args.end(), row.args.begin(), row.args.end());
            auto env = release.env();
            for (const auto& [name, value] : row.env) env[name] = value;

            Outcome r = run_child(cli(args), env);
            EXPECT_EQ(r.code(), 1) << r.err;
            ASSERT_FALSE(r.err_lines().empty());
            EXPECT_TRUE(r.err_lines().back().starts_with(row.error)) << r.err;
            EXPECT_EQ(test::names_in(layout), names);
            EXPECT_EQ(test::read_text(layout / "SHA256SUMS"), sums);
            EXPECT_EQ(test::tree_contents(layout), before);
            EXPECT_EQ(sha256sum(iso), iso_digest);
        }
    }

    Outcome again = run_child(cli(good), release.env());
    ASSERT_EQ(again.code(), 0) << again.err;
    EXPECT_EQ(test::names_in(layout), names);
    expect_checksums_pass(layout);
}

// Builds that fail or are stopped at each step, after a good ISO build into the same
// folder: the layout folder and the ISO stay the last good ones (SHA256SUMS checks
// them), nothing of the failed build is left beside them, no child of the build outlives
// it, and no result says "ok" for a bundle that is not there. The docker stand-in runs
// the real client for every call a row does not change.
TEST_F(Program, AFailedOrStoppedBuildKeepsTheLastBundleAndIsoAndStopsWhatItStarted) {
    test::DockerRig& rig = release.rig;
    test::TempDir standin_dir("bd-st");
    test::DockerStandin standin(standin_dir.path());
    const fs::path tools = work / "tools";
    fs::create_directories(tools);
    // The real client behind the stand-in for whatever a row leaves alone.
    const nlohmann::json real_docker = {{"command", "*"}, {"exec", "/usr/bin/docker"}};
    auto environment = [&](const fs::path& first_on_path = {}) {
        auto env = release.env();
        for (const auto& [name, value] : standin.environment()) env[name] = value;
        if (!first_on_path.empty()) env["PATH"] = first_on_path.string() + ":" + env["PATH"];
        return env;
    };

    // A release whose image the registry does not have.
    const std::string missing_ref = fmt::format("{}/test/never-pushed:1", rig.registry());
    release.server.put("/releases/1.0.9/orvane-bundle-1.0.9.tar.gz",
                       test::archive_bytes({test::file_entry("docker-compose.yml",
                                                             fmt::format("services:\n  app:\n    image: {}\n", missing_ref)),
                                            test::file_entry("image-digests.tsv", missing_ref + "\n")}));
    // An ISO tool that writes part of an image and fails, and one that hangs once it has.
    const fs::path failing_xorriso = tools / "failing";
    const fs::path hanging_xorriso = tools / "hanging";
    const fs::path mastering = work / "mastering.pid";
    for (const auto& [dir, tail] : {std::pair{failing_xorriso, std::string("exit 1\n")},
                                    std::pair{hanging_xorriso, fmt::format("echo $$ > '{}'\nexec sleep 60\n",
                                                                           mastering.string())}}) {
        fs::create_directories(dir);
        test::write_text(dir / "xorriso", "#!/bin/sh\n[ \"$#\" -eq 0 ] && exit 0\nhead -c 65536 /dev/zero\n" + tail);
        fs::permissions(dir / "xorriso", fs::perms(0755));
    }

    const Names good = {"build", "--full", "--version", kVersion, "--out", out.string(), "--format", "iso"};
    standin.set_rules({real_docker});
    Outcome first = run_child(cli(good), environment());
    ASSERT_EQ(first.code(), 0) << first.err;
    const fs::path layout = out / "layout";
    const fs::path iso = out / "ov-offline-full-1.0.0.iso";
    const auto last_bundle = test::tree_contents(layout);
    const std::string last_iso = sha256sum(iso);

    const fs::path saving = work / "saving";
    const fs::path holding = work / "holding";
    const fs::path holder = work / "holder.pid";
    const std::string archive = "/releases/1.0.0/orvane-bundle-1.0.0.tar.gz";
    // The moments a stop comes: the download has begun (the server holds the rest of the
    // archive back), docker saves, the ISO tool has written part of the image.
    size_t downloads_before = 0;
    auto downloading = [&] { return release.server.requests_for(archive).size() > downloads_before; };
    auto docker_saves = [&] { return fs::exists(saving); };
    auto tool_masters = [&] { return fs::exists(mastering) && fs::file_size(mastering) > 0; };
    enum class Document { failure, interrupted, none };
    struct Row {
        const char* name;
        std::string version = kVersion;
        std::vector<nlohmann::json> rules;  // before the real client
        std::optional<test::PathSwitches> switches;  // of the release archive
        fs::path first_on_path;
        std::function<bool()> ready;  // once true, the signal goes
        int signal = 0;
        int code = 1;
        std::string error;  // a prefix of the last line
        Document document = Document::failure;
    };
    const std::string save_cut = "Cannot connect to the Docker daemon at unix:///gone.sock. Is the docker daemon running?";
    const Row rows[] = {
        {.name = "a reply that ends inside the archive",
         .switches = test::PathSwitches{.truncate_after = 100},
         .error = "error: Error downloading chunk: "},
        {.name = "an image that cannot be pulled", .version = "1.0.9",
         .error = "error: Failed to pull image " + missing_ref},
        {.name = "docker going away while it saves",
         .rules = {{{"command", "save"}, {"stderr", save_cut}, {"exit", 1}}},
         .error = "error: `docker save` failed (exit status: 1): " + save_cut},
        {.name = "the ISO tool failing part of the way", .first_on_path = failing_xorriso,
         .error = "error: ISO compilation failed with status: exit status: 1"},
        {.name = "SIGINT while downloading", .switches = test::PathSwitches{.chunk_size = 64, .hold_file = holding.string()},
         .ready = downloading, .signal = SIGINT, .code = 130, .error = "error: interrupted by SIGINT",
         .document = Document::interrupted},
        {.name = "SIGTERM while docker saves",
         .rules = {{{"command", "save"}, {"touch", saving.string()}, {"sleep", 60}}}, .ready = docker_saves,
         .signal = SIGTERM, .code = 143, .error = "error: interrupted by SIGTERM", .document = Document::interrupted},
        {.name = "SIGHUP while docker saves, which ignores SIGTERM",
         .rules = {{{"command", "save"}, {"touch", saving.string()}, {"ignore", {"SIGTERM"}}, {"sleep", 60}}},
         .ready = docker_saves, .signal = SIGHUP, .code = 129, .error = "error: interrupted by SIGHUP",
         .document = Document::interrupted},
        {.name = "SIGTERM while the ISO tool masters", .first_on_path = hanging_xorriso, .ready = tool_masters,
         .signal = SIGTERM, .code = 143, .error = "error: interrupted by SIGTERM", .document = Document::interrupted},
        {.name = "SIGTERM while docker saves, a program it started holding its output and ignoring SIGTERM",
         .rules = {{{"command", "save"}, {"holder", holder.string()}, {"touch", saving.string()}, {"sleep", 60}}},
         .ready = docker_saves, .signal = SIGTERM, .code = 143, .error = "error: interrupted by SIGTERM",
         .document = Document::interrupted},
        {.name = "SIGKILL while docker saves",
         .rules = {{{"command", "save"}, {"touch", saving.string()}, {"sleep", 60}}}, .ready = docker_saves,
         .signal = SIGKILL, .code = -1, .document = Document::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(saving);
        fs::remove(mastering);
        fs::remove(holder);
        if (row.switches) release.server.set(archive, *row.switches);
        if (row.switches && row.switches->hold_file) test::write_text(holding, "");
        std::vector<nlohmann::json> rules = row.rules;
        rules.push_back(real_docker);
        standin.set_rules(rules);
        const size_t runs_before = standin.runs().size();
        downloads_before = release.server.requests_for(archive).size();
        const auto started = std::chrono::steady_clock::now();

        Names args = {"build", "--full", "--version", row.version, "--out", out.string(), "--format", "iso"};
        RunningProgram program(cli(args), environment(row.first_on_path));
        auto signalled = started;
        if (row.ready) {
            ASSERT_TRUE(test::wait_until(row.ready, std::chrono::seconds(60)));
            signalled = std::chrono::steady_clock::now();
            program.send(row.signal);
        }
        Outcome r = program.finish(std::chrono::seconds(60));
        const auto ended = std::chrono::steady_clock::now();
        release.server.clear_switches();
        fs::remove(holding);

        EXPECT_EQ(row.signal == SIGKILL ? (r.status.exited ? -2 : r.status.code) : r.code(),
                  row.signal == SIGKILL ? SIGKILL : row.code)
            << r.err;
        if (!row.error.empty()) {
            ASSERT_FALSE(r.err_lines().empty());
            EXPECT_TRUE(r.err_lines().back().starts_with(row.error)) << r.err;
        }
        if (row.signal != 0 && row.signal != SIGKILL) {
            // The children's grace between SIGTERM and SIGKILL, and a margin to unwind.
            EXPECT_LT(ended - signalled, std::chrono::seconds(12)) << "the stop took too long";
        }

        // The last good bundle and ISO, as they were, and checked whole.
        EXPECT_EQ(test::tree_contents(layout), last_bundle);
        expect_checksums_pass(layout);
        EXPECT_EQ(sha256sum(iso), last_iso);

        // No result describes a bundle that is not there.
        switch (row.document) {
            case Document::none: EXPECT_FALSE(fs::exists(out / "result.json")); break;
            case Document::failure:
            case Document::interrupted: {
                Ordered doc = Ordered::parse(test::read_text(out / "result.json"));
                EXPECT_EQ(doc["status"], "error");
                EXPECT_EQ(doc["artifacts"], Ordered::array());
                if (row.document == Document::interrupted) {
                    EXPECT_EQ(doc["error"]["exit_code"], row.code);
                    EXPECT_EQ(doc["message"], row.error.substr(7));
                }
            }
        }

        // Nothing the build started outlives it, nor what those started in turn: the
        // saves, what holds their output and the ISO tool are gone by the time it ended,
        // or, for a build killed outright, moments later (they die with it).
        std::vector<pid_t> started_children;
        const auto runs = standin.runs();
        for (size_t i = runs_before; i < runs.size(); ++i) started_children.push_back(runs[i].pid);
        for (const fs::path& pid_file : {mastering, holder}) {
            if (fs::exists(pid_file) && fs::file_size(pid_file) > 0)
                started_children.push_back(std::stoi(test::read_text(pid_file)));
        }
        for (pid_t child : started_children) {
            EXPECT_TRUE(test::wait_until([&] { return !process_alive(child); }, std::chrono::seconds(5)))
                << "process " << child << " outlived the build";
            ::kill(child, SIGKILL);
        }
        if (row.signal != SIGKILL) {
            EXPECT_EQ(test::names_in(out), (std::set<std::string>{"layout", iso.filename().string(), "result.json"}));
        }
    }

    // A second build into a folder being built is refused at once, and leaves the result
    // file to the build that runs, whichever way it names the folder.
    {
        Names same_folder = good;
        std::ranges::replace(same_folder, out.string(), (out / ".").string());
        standin.set_rules({{{"command", "save"}, {"touch", saving.string()}, {"sleep", 60}}, real_docker});
        fs::remove(saving);
        RunningProgram running(cli(good), environment());
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(saving); }, std::chrono::seconds(60)));
        // However early its own run would fail: a patch build whose inventory is missing.
        const Names missing_inventory = {"build", "--delta", "--version", kVersion, "--out", out.string(),
                                         "--inventory", (work / "missing.json").string()};
        for (const Names& refused : {same_folder, missing_inventory}) {
            const auto asked = std::chrono::steady_clock::now();
            Outcome second = run_child(cli(refused), environment());
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
            EXPECT_EQ(second.code(), 1);
            EXPECT_EQ(second.err_lines().back(), "error: A build is already running in " + layout.string());
            EXPECT_FALSE(fs::exists(out / "result.json")) << "the refused build wrote the running build's result";
        }
        running.send(SIGTERM);
        Outcome stopped = running.finish(std::chrono::seconds(60));
        EXPECT_EQ(stopped.code(), 143) << stopped.err;
        EXPECT_EQ(test::tree_contents(layout), last_bundle);
    }

    // And the folder builds again, leaving nothing of the builds before.
    standin.set_rules({real_docker});
    Outcome again = run_child(cli(good), environment());
    ASSERT_EQ(again.code(), 0) << again.err;
    expect_checksums_pass(layout);
    EXPECT_EQ(test::names_in(out), (std::set<std::string>{"layout", iso.filename().string(), "result.json"}));
    EXPECT_EQ(result_of(again, out / "result.json")["status"], "ok");
}

// No file of ours in the output folder describes a bundle that is gone: a result written
// elsewhere takes the output folder's old one away with the bundle it described, and a
// folder that would stand where the ISO goes is found before anything is replaced.
TEST_F(Program, NoFileOfOursInTheOutFolderDescribesABundleThatIsGone) {
    Outcome first = run_child(cli({"build", "--full", "--version", kVersion, "--out", out.string()}), release.env());
    ASSERT_EQ(first.code(), 0) << first.err;
    ASSERT_TRUE(fs::exists(out / "result.json"));

    const fs::path elsewhere = work / "reports" / "result.json";
    Outcome second = run_child(cli({"build", "--full", "--version", kVersion, "--out", out.string(), "--profiles",
                                    "analytics", "--result-json", elsewhere.string()}),
                               release.env());
    ASSERT_EQ(second.code(), 0) << second.err;
    EXPECT_EQ(result_of(second, elsewhere)["profiles"], Ordered(Names{"analytics"}));
    EXPECT_EQ(test::names_in(out), std::set<std::string>{"layout"});

    const auto last = test::tree_contents(out / "layout");
    const fs::path iso = out / "ov-offline-full-1.0.0.iso";
    fs::create_directories(iso / "someone's");
    const size_t downloads = release.server.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").size();
    Outcome third = run_child(cli({"build", "--full", "--version", kVersion, "--out", out.string(), "--format", "iso"}),
                              release.env());
    EXPECT_EQ(third.code(), 1);
    EXPECT_EQ(third.err_lines().back(), fmt::format("error: {} is a folder: the ISO cannot take its name; move it away "
                                                    "or choose another --out folder",
                                                    iso.string()));
    EXPECT_EQ(release.server.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").size(), downloads);
    EXPECT_EQ(test::tree_contents(out / "layout"), last);
    EXPECT_TRUE(fs::is_directory(iso / "someone's"));
}

// A disk that cannot hold the new bundle beside the last one: the build says which folder
// holds the last bundle, how much it holds, and that removing it makes room.
TEST_F(Program, AFullDiskSaysWhatTheLastBundleHoldsAndKeepsIt) {
    test::SmallDisk disk(4 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.reason();
    const auto& core = release.images.at("core");
    release.server.put("/releases/1.0.8/orvane-bundle-1.0.8.tar.gz",
                       test::archive_bytes({test::file_entry("docker-compose.yml",
                                                             fmt::format("services:\n  core:\n    image: {}\n", core.ref)),
                                            test::file_entry("image-digests.tsv", core.ref + "\t" + core.digest + "\n"),
                                            test::file_entry("payload.bin", test::noise(1600 << 10))}));
    const fs::path disk_out = disk / "out";
    const Names build = {"build", "--full", "--version", "1.0.8", "--out", disk_out.string()};
    Outcome first = run_child(cli(build), release.env());
    ASSERT_EQ(first.code(), 0) << first.err;
    const fs::path layout = disk_out / "layout";
    const auto last = test::tree_contents(layout);
    // Room enough for the last bundle and more, but not for a second one beside it.
    test::write_text(disk / "other-files", std::string(1200 << 10, 'x'));

    Outcome r = run_child(cli(build), release.env());
    EXPECT_EQ(r.code(), 1) << r.err;
    ASSERT_FALSE(r.err_lines().empty());
    const std::string line = r.err_lines().back();
    EXPECT_TRUE(line.starts_with("error: Error writing chunk to disk: No space left on device (os error 28). The disk "
                                 "cannot hold the new bundle beside the last one: " +
                                 layout.string() + " keeps the last bundle ("))
        << line;
    EXPECT_TRUE(line.ends_with(" MB) until a new one is whole; removing it makes room")) << line;
    EXPECT_EQ(test::tree_contents(layout), last);
    expect_checksums_pass(layout);
    EXPECT_EQ(test::names_in(disk_out), (std::set<std::string>{"layout", "result.json"}));
}

// Every symbolic link below `dir` resolves, as `readlink -f` resolves it, inside `dir`.
void expect_no_link_out(const fs::path& dir) {
    if (!fs::exists(dir)) return;
    const std::string top = fs::canonical(dir).string();
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        auto resolved = common::run_process({.argv = {"readlink", "-f", it->path().string()}});
        ASSERT_TRUE(resolved);
        const std::string where = resolved->stdout_bytes.substr(0, resolved->stdout_bytes.find('\n'));
        EXPECT_TRUE(where.starts_with(top + "/") || where == top) << it->path() << " leads to " << where;
    }
}

// Release archives made to get a host file onto the media, or to exhaust the machine
// while the build reads them: each fails the build, folder and ISO alike, before an
// image is pulled, with a text that names what is wrong, and leaves no link that leads
// out of the output folder.
TEST_F(Program, RefusesHostileReleaseArchivesBeforeAnyImageIsPulled) {
    test::DockerRig& rig = release.rig;
    const test::SeededImage image = rig.seed_image(rig.unique_repository("hostile"), "1", "never to be pulled");
    const std::string compose = fmt::format("services:\n  app:\n    image: {}\n", image.ref);
    const std::string digests = fmt::format("{}\t{}\n", image.ref, image.digest);
    auto repeated = [](std::string_view text, int times) {
        std::string joined;
        for (int i = 0; i < times; ++i) joined += text;
        return joined;
    };
    // Twelve times to the top through sub/up, then far above it.
    const std::string through = repeated("sub/up/", 12) + repeated("../", 24);
    const std::string deep = repeated("a/", 5000) + "leaf";
    // GNU tar's archive of the two files with one of them a 6 GiB hole: a few hundred bytes.
    auto sparse_archive = [&](const std::string& hole) {
        test::TempDir source("bd-sp");
        test::write_text(source / "docker-compose.yml", compose);
        test::write_text(source / "image-digests.tsv", digests);
        fs::resize_file(source / hole, uint64_t{6} << 30);
        auto tar = common::run_process({.argv = {"tar", "-C", source.path().string(), "--sparse", "-czf",
                                                 (source / "a.tar.gz").string(), "docker-compose.yml",
                                                 "image-digests.tsv"}});
        if (!tar || !tar->status.success()) throw std::runtime_error("tar could not make the sparse archive");
        return test::read_text(source / "a.tar.gz");
    };
    const std::vector<test::ArchiveEntry> release_files = {test::file_entry("docker-compose.yml", compose),
                                                           test::file_entry("image-digests.tsv", digests)};
    auto with = [&](std::vector<test::ArchiveEntry> more) {
        std::vector<test::ArchiveEntry> entries = release_files;
        entries.insert(entries.end(), more.begin(), more.end());
        return test::archive_bytes(entries);
    };
    struct Row {
        const char* name;
        std::string archive;
        std::string error;  // "{layout}" stands for the layout folder
    };
    const Row rows[] = {
        {"release notes linked to a host file through another link",
         with({test::symlink_entry("sub/up", ".."), test::symlink_entry("release-notes.txt", through + "etc/hostname")}),
         "Extraction failed: Cannot unpack `release-notes.txt`: the symbolic link points outside `{layout}` (to `" +
             through + "etc/hostname`)"},
        {"a folder linked to a host folder through another link",
         with({test::symlink_entry("sub/up", ".."), test::symlink_entry("notes", "sub/up/../../../../../../../etc")}),
         "Extraction failed: Cannot unpack `notes`: the symbolic link points outside `{layout}` (to "
         "`sub/up/../../../../../../../etc`)"},
        {"a compose file of 6 GiB", sparse_archive("docker-compose.yml"),
         "{layout}/docker-compose.yml is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"an image list of 6 GiB", sparse_archive("image-digests.tsv"),
         "{layout}/image-digests.tsv is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"a file 5000 folders deep", with({test::file_entry(deep, "deep")}),
         "Extraction failed: Cannot unpack `" + deep.substr(0, 120) +
             "...`: it lies 5001 folders deep, deeper than the 256 a bundle may have"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string version = fmt::format("6.6.{}", n++);
        release.server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version), row.archive);
        for (const std::string format : {"folder", "iso"}) {
            SCOPED_TRACE(fmt::format("{}, {}", row.name, format));
            const fs::path run_out = work / fmt::format("{}-{}", version, format);
            Outcome r = run_child(
                cli({"build", "--full", "--version", version, "--out", run_out.string(), "--format", format}),
                release.env());
            EXPECT_EQ(r.code(), 1) << r.err;
            std::string error = row.error;
            if (auto at = error.find("{layout}"); at != std::string::npos)
                error.replace(at, 8, (run_out / "layout").string());
            ASSERT_FALSE(r.err_lines().empty());
            EXPECT_EQ(r.err_lines().back(), "error: " + error);
            EXPECT_EQ(r.err.find("[pulling_images]"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(run_out / fmt::format("ov-offline-full-{}.iso", version)));
            expect_no_link_out(run_out);
        }
    }
    EXPECT_FALSE(rig.docker({"image", "inspect", image.ref}).status.success()) << "the release's image was pulled";
}

// Every line of `dir`/SHA256SUMS as "{digest}  {path}", the path inside the bundle:
// relative and without a ".." part. Returns the paths.
std::set<std::string> listed_paths(const fs::path& dir) {
    std::set<std::string> paths;
    std::istringstream lines(test::read_text(dir / "SHA256SUMS"));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_GT(line.size(), 66u) << line;
        if (line.size() <= 66) continue;
        EXPECT_EQ(line.substr(64, 2), "  ") << line;
        const std::string path = line.substr(66);
        EXPECT_FALSE(path.starts_with('/')) << line;
        for (std::string_view part : common::path_components(path)) EXPECT_NE(part, "..") << line;
        paths.insert(path);
    }
    return paths;
}

// Names, modes, links and texts from outside that once forged or broke SHA256SUMS,
// locked the folder, or reached the terminal raw. Each release builds, folder and ISO,
// with a SHA256SUMS that `sha256sum -c --strict` checks whole and that names nothing
// outside the bundle, or is refused before any image is pulled with a text that names
// what is wrong; standard error never carries a raw ESC or BEL.
TEST_F(Program, BuildsOrRefusesReleasesWithOddNamesModesLinksAndTexts) {
    test::DockerRig& rig = release.rig;
    const test::SeededImage image = rig.seed_image(rig.unique_repository("odd"), "1", "odd names");
    const std::string compose = fmt::format("services:\n  app:\n    image: {}\n", image.ref);
    const std::string digests = fmt::format("{}\t{}\n", image.ref, image.digest);
    auto release_with = [&](std::vector<test::ArchiveEntry> more, const std::string& folder = "") {
        std::vector<test::ArchiveEntry> entries = {test::file_entry(folder + "docker-compose.yml", compose),
                                                   test::file_entry(folder + "image-digests.tsv", digests)};
        entries.insert(entries.end(), more.begin(), more.end());
        return test::archive_bytes(entries);
    };
    const std::string zeros(64, '0');
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Row {
        const char* name;
        std::string archive;  // published as the row's version; empty: none
        std::optional<std::string> error;  // the last line after "error: "; none: it builds
        std::set<std::string> listed = {};  // for a build: paths SHA256SUMS lists besides the release's
        std::string version = "";  // default: a version of its own
        test::PathSwitches switches = {};  // of the archive's path
        std::string dist_tag = "";  // served for the version, a dist tag
    };
    const Row rows[] = {
        {"a name with a line feed that forges a line for a host file",
         release_with({test::file_entry("f\n" + empty_digest + "  /etc/hostname", "")}),
         "Extraction failed: Cannot unpack `f\\n" + empty_digest +
             "  /etc/hostname`: its name holds the control character \\n"},
        {"a name with a line feed that forges a line for an endless device",
         release_with({test::file_entry("notes\n" + zeros + "  /dev/zero", "n")}),
         "Extraction failed: Cannot unpack `notes\\n" + zeros + "  /dev/zero`: its name holds the control character \\n"},
        {"a name with a trailing carriage return", release_with({test::file_entry("notes.txt\r", "n")}),
         "Extraction failed: Cannot unpack `notes.txt\\r`: its name holds the control character \\r"},
        {"a name that is not UTF-8", release_with({test::file_entry("caf\xe9.txt", "latin-1")}),
         "Extraction failed: Cannot unpack `caf\\xe9.txt`: its name is not valid UTF-8"},
        {"a name with terminal sequences", release_with({test::file_entry("\x1b]0;owned\x07\x1b[2J.txt", "t")}),
         "Extraction failed: Cannot unpack `\\x1b]0;owned\\x07\\x1b[2J.txt`: its name holds the control character "
         "\\x1b"},
        {"a link to nothing", release_with({test::symlink_entry("notes.md", "missing.md")}),
         "Extraction failed: Cannot unpack `notes.md`: the symbolic link points to nothing inside `{layout}` (to "
         "`missing.md`)"},
        {"a link that flattening would leave pointing to nothing",
         release_with({test::file_entry("bundle/README.md", "r"), test::symlink_entry("notes.md", "bundle/README.md")},
                      "bundle/"),
         "Failed to flatten bundle layout: the symbolic link `notes.md` would point to nothing once `bundle` is lifted "
         "to the top (to `bundle/README.md`)"},
        {"a dist tag whose version holds terminal sequences", "",
         "Version `1.0.0-rc1\\x1b]0;owned\\x07` is not a release version (letters, digits and . _ @ + - only)", {},
         "odd@rc", {}, "{\"version\": \"1.0.0-rc1\\u001b]0;owned\\u0007\"}"},
        {"an impossible Content-Length", release_with({}),
         "Failed to initiate download: {archive_url}: the reply's Content-Length `99999999999999999999999` is not a "
         "valid length",
         {}, "", {.length = test::PathSwitches::Length::close, .stall_after = 0,
                  .headers = {{"Content-Length", "99999999999999999999999"}}}},
        {"names that look odd but are one line of UTF-8",
         release_with({test::file_entry(" lead.txt", "1"), test::file_entry("trail.txt ", "2"),
                       test::file_entry("back\\slash.txt", "3"), test::file_entry("*star.txt", "4"),
                       test::file_entry("-dash.txt", "5"), test::file_entry("caf\u00e9 \u65e5\u672c.txt", "6"),
                       test::file_entry("f  /etc/hostname", "7"), test::symlink_entry("notes", "f  /etc/hostname")}),
         std::nullopt,
         {" lead.txt", "trail.txt ", "back\\slash.txt", "*star.txt", "-dash.txt", "caf\u00e9 \u65e5\u672c.txt",
          "f  /etc/hostname", "notes"}},
        {"folders and files their owner could not write or read",
         release_with({test::dir_entry("docs", 0555), test::file_entry("docs/readme.txt", "r", 0444),
                       test::file_entry("secret.txt", "s", 0), test::dir_entry("shut", 0),
                       test::file_entry("shut/in.txt", "i", 0400)}),
         std::nullopt, {"docs/readme.txt", "secret.txt", "shut/in.txt"}},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string version = row.version.empty() ? fmt::format("6.7.{}", n++) : row.version;
        const std::string archive_path = fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version);
        if (!row.archive.empty()) release.server.put(archive_path, row.archive);
        if (!row.dist_tag.empty()) release.server.put(fmt::format("/dist-tags/{}.json", version), row.dist_tag);
        release.server.set(archive_path, row.switches);
        for (const std::string format : {"folder", "iso"}) {
            SCOPED_TRACE(fmt::format("{}, {}", row.name, format));
            const fs::path run_out = work / fmt::format("{}-{}", version, format);
            const fs::path layout = run_out / "layout";
            const auto started = std::chrono::steady_clock::now();
            Outcome r = run_child(
                cli({"build", "--full", "--version", version, "--out", run_out.string(), "--format", format}),
                release.env());
            EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << "a raw ESC or BEL: " << r.err;
            if (!row.error) {
                ASSERT_EQ(r.code(), 0) << r.err;
                expect_checksums_pass(layout);
                auto listed = listed_paths(layout);
                for (const auto& path : row.listed) EXPECT_TRUE(listed.contains(path)) << path;
                continue;
            }
            EXPECT_EQ(r.code(), 1) << r.err;
            std::string error = *row.error;
            for (auto [key, value] : {std::pair<std::string, std::string>{"{layout}", layout.string()},
                                      {"{archive_url}", release.server.url(archive_path)}})
                if (auto at = error.find(key); at != std::string::npos) error.replace(at, key.size(), value);
            ASSERT_FALSE(r.err_lines().empty());
            EXPECT_EQ(r.err_lines().back(), "error: " + error);
            EXPECT_EQ(r.err.find("[pulling_images]"), std::string::npos) << r.err;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
            EXPECT_FALSE(fs::exists(layout / "docker-compose.yml")) << "the refused release stayed";
            EXPECT_FALSE(fs::exists(run_out / fmt::format("ov-offline-full-{}.iso", version)));
            expect_no_link_out(run_out);
        }
    }
    // The document keeps the server's text as it came, in JSON's own escaping.
    Ordered doc = Ordered::parse(test::read_text(work / "odd@rc-folder" / "result.json"));
    EXPECT_EQ(doc["message"], "Version `1.0.0-rc1\x1b]0;owned\x07` is not a release version (letters, digits and . _ @ + "
                              "- only)");
}

// The user who runs the build (not root) gets back every folder and file a release
// unpacked, whatever modes the archive gave them: the next build into the same folder
// empties it, and the user's own sha256sum reads every file that SHA256SUMS lists.
TEST_F(Program, BuildsAgainAsAUserWhoIsNotRootAfterAReleaseWithReadOnlyFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as another, unprivileged user needs root";
    const std::string setpriv = test::find_program("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const unsigned user = test::kUnprivilegedUid;
    test::DockerRig& rig = release.rig;
    const test::SeededImage image = rig.seed_image(rig.unique_repository("locked"), "1", "read-only folders");
    const std::string compose = fmt::format("services:\n  app:\n    image: {}\n", image.ref);
    const std::string digests = fmt::format("{}\t{}\n", image.ref, image.digest);
    const std::string version = "6.8.0";
    release.server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version),
                       test::archive_bytes({test::file_entry("docker-compose.yml", compose, 0444),
                                            test::file_entry("image-digests.tsv", digests, 0444),
                                            test::dir_entry("docs", 0555), test::dir_entry("docs/sub", 0555),
                                            test::file_entry("docs/readme.txt", "r", 0444),
                                            test::file_entry("docs/sub/none.txt", "n", 0),
                                            test::dir_entry("shut", 0), test::file_entry("shut/in.txt", "i", 0)}));

    // A home of the user's own, reached through folders anyone may enter; the engine's
    // socket stays root's, and a forwarder in the home lets this user alone reach it.
    fs::permissions(work.path(), fs::perms(0755));
    const fs::path home = work / "home";
    for (const char* name : {"bin", "docker-config"}) fs::create_directories(home / name);
    fs::create_symlink("/usr/bin/docker", home / "bin" / "docker");
    test::give_to_unprivileged_user(home);
    const fs::path socket = home / "docker.sock";
    test::BackgroundProcess forward(
        {test::python_program(), std::string(BAYDOCK_TEST_TOOLS_DIR) + "/unix_socket_forward.py", "--listen",
         socket.string(), "--to", rig.docker_host().substr(std::string_view("unix://").size()), "--owner",
         fmt::format("{}:{}", user, test::kUnprivilegedGid), "--ready", (work / "forward.ready").string()},
        work / "forward.log");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(work / "forward.ready") || !forward.running(); },
                                 std::chrono::seconds(10)))
        << forward.log();
    ASSERT_TRUE(fs::exists(work / "forward.ready")) << forward.log();

    auto env = release.env();
    env["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
    env["DOCKER_HOST"] = "unix://" + socket.string();
    env["DOCKER_CONFIG"] = (home / "docker-config").string();
    env["HOME"] = home.string();
    const Names as_user = {setpriv, fmt::format("--reuid={}", user), fmt::format("--regid={}", test::kUnprivilegedGid),
                           "--clear-groups"};
    const fs::path out_dir = home / "out";
    const fs::path layout = out_dir / "layout";
    for (const std::string format : {"folder", "iso", "folder"}) {
        SCOPED_TRACE(format);
        Outcome r = run_child(cli({"build", "--full", "--version", version, "--out", out_dir.string(), "--format", format}),
                              env, as_user);
        ASSERT_EQ(r.code(), 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(layout.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user) << "not built as the unprivileged user";
        auto check = run_child({"sh", "-c", "cd \"$0\" && sha256sum -c --strict --quiet SHA256SUMS", layout.string()},
                               {}, as_user);
        EXPECT_EQ(check.code(), 0) << check.out << check.err;
        auto listed = listed_paths(layout);
        const char* images = format == "iso" ? "images.tar.gz" : "images.tar";
        for (const char* path : {"docs/readme.txt", "docs/sub/none.txt", "shut/in.txt", images})
            EXPECT_TRUE(listed.contains(path)) << path;
    }
    // Kept as the archive had them but for the owner's read and write (and search).
    const std::map<std::string, unsigned> modes = {{"docs", 0755}, {"docs/sub", 0755}, {"docs/readme.txt", 0644},
                                                   {"docs/sub/none.txt", 0600}, {"shut", 0700}, {"shut/in.txt", 0600}};
    for (const auto& [name, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(::lstat((layout / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

// A machine without an ISO tool cannot make the ISO the build was asked for: the build
// fails as the environment's, and no half of it (a bundle without its ISO) takes the
// place of the last one.
TEST_F(Program, WithoutAnIsoToolGivesFourAndLeavesNothingOfTheBuild) {
    // PATH holds the engine's client and the compressors, but no ISO tool.
    const fs::path bin = work / "bin";
    test::make_path_dir(bin, {"pigz", "gzip"});
    fs::create_symlink("/usr/bin/docker", bin / "docker");
    auto env = release.env();
    env["PATH"] = bin.string();

    const size_t downloads = release.server.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").size();
    Outcome r = run_child(cli({"build", "--full", "--version", kVersion, "--out", out.string(), "--format", "iso"}), env);
    EXPECT_EQ(r.code(), 4) << r.err;
    const std::string message = "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)";
    EXPECT_EQ(r.err_lines(), Names{"error: " + message}) << "found before anything is downloaded or pulled";
    EXPECT_EQ(release.server.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").size(), downloads);
    EXPECT_EQ(r.out, failed_document("full", "iso", kVersion, out, 4, message));
    EXPECT_EQ(test::read_text(out / "result.json"), r.out);
    EXPECT_EQ(test::names_in(out), std::set<std::string>{"result.json"});
}

TEST(ProgramStart, ARuntimeThatCannotStartIsOneLineAndExitOne) {
    // As an unprivileged user allowed a single process, the runtime's threads cannot start.
    Outcome r = run_child(cli({"--version"}), {},
                {"prlimit", "--nproc=1", "--", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: could not start the async runtime: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace baydock::cli
