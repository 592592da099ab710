/*
 * Seeds images in a DockerRig and publishes two releases to a ReleaseServer as gzipped tar
 * archives built from in-memory entries. publish_release_pair seeds three images and writes each
 * release's compose text naming its own images, along with its digest listing. publish lays the
 * files out either at the archive's top or under one folder named by the version. The returned
 * ReleasePair keeps the versions, the seeded images and the new release's compose and digest
 * bytes, so tests can compare a build's output with them.
 */
#include "support/release_pair.hpp"

#include <vector>

#include <fmt/format.h>

#include "support/archive_maker.hpp"

namespace baydock::test {
namespace {

// One line per image, "ref<TAB>digest", in the order given. An empty list gives an empty string.
std::string digests_of(const std::vector<const SeededImage*>& images) {
    std::string out;
    for (const auto* image : images) out += fmt::format("{}\t{}\n", image->ref, image->digest);
    return out;
}

// For the nested shape, the folder entry comes first and every file is prefixed by it. For
// example, version "7.1.0-nested" gives the folder entry, then "<folder>docker-compose.yml", and
// so on. The flat shape uses an empty prefix and has no folder entry. The archive is served under
// /releases/{version}/, with the version also in its file name.
void publish(ReleaseServer& server, ReleasePair::Shape shape, const std::string& version, const std::string& compose,
             const std::string& digests) {
    const std::string folder =
        shape == ReleasePair::Shape::nested ? fmt::format("orvane-bundle-{}/", version) : std::string();
    std::vector<ArchiveEntry> entries;
    if (!folder.empty()) entries.push_back(dir_entry(folder));
    entries.push_back(file_entry(folder + "docker-compose.yml", compose));
    entries.push_back(file_entry(folder + "image-digests.tsv", digests));
    entries.push_back(file_entry(folder + "README", fmt::format("Release {}\n", version)));
    server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version), archive_bytes(entries));
}

}  // namespace

// The JSON is written by hand; doubled braces are format escapes for literal braces. The single
// image's repo_digests entry is "repository@digest" of the earlier core.
std::string ReleasePair::earlier_inventory() const {
    return fmt::format(
        R"({{"schema_version":1,"kind":"ov-offline-inventory","generated_at":"2026-01-01T00:00:00Z",)"
        R"("version":"{}","compose_profiles":[],"effective_profiles":[],"preferences":{{}},)"
        R"("images":[{{"ref":"{}","repo_digests":["{}@{}"]}}]}})",
        earlier_version, earlier_core.ref, earlier_core.repository, earlier_core.digest);
}

// A fixed set, the same for either shape.
std::set<std::string> ReleasePair::new_bundle_names() const {
    return {"docker-compose.yml", "image-digests.tsv", "README", "bundle-profiles", "images.tar",
            "bundle-manifest.json"};
}

// The earlier release is published before the new one. The earlier compose and digests are used
// only for publishing, while the new release's are stored in the pair for later comparison.
ReleasePair publish_release_pair(ReleaseServer& server, DockerRig& rig, ReleasePair::Shape shape) {
    const char* shape_name = shape == ReleasePair::Shape::nested ? "nested" : "flat";
    ReleasePair pair{.shape = shape,
                     .earlier_version = fmt::format("7.0.0-{}", shape_name),
                     .new_version = fmt::format("7.1.0-{}", shape_name),
                     .earlier_core = rig.seed_image(rig.unique_repository("core"), "7.0", "core of 7.0"),
                     .earlier_worker = rig.seed_image(rig.unique_repository("worker"), "7.0", "worker of 7.0"),
                     .new_core = rig.seed_image(rig.unique_repository("core"), "7.1", "core of 7.1"),
                     .new_compose = {},
                     .new_digests = {}};
    const std::string earlier_compose =
        fmt::format("services:\n  core:\n    image: {}\n  worker:\n    image: {}\n", pair.earlier_core.ref,
                    pair.earlier_worker.ref);
    // The digest listing order is core, then worker.
    publish(server, shape, pair.earlier_version, earlier_compose,
            digests_of({&pair.earlier_core, &pair.earlier_worker}));
    pair.new_compose = fmt::format("services:\n  core:\n    image: {}\n", pair.new_core.ref);
    pair.new_digests = digests_of({&pair.new_core});
    publish(server, shape, pair.new_version, pair.new_compose, pair.new_digests);
    return pair;
}

}  // namespace baydock::test
