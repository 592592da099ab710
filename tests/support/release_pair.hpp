// Two releases published one after the other, for building again into a folder that an
// earlier build used: the earlier release has two images (core and worker), the new one
// a different single image, so a bundle that mixes them shows.
#pragma once

#include <map>
#include <set>
#include <string>

#include "support/docker_rig.hpp"
#include "support/release_server.hpp"

namespace baydock::test {

struct ReleasePair {
    // How the archive holds its files: at its top, or all in one folder
    // "orvane-bundle-{version}/" (the usual shape).
    enum class Shape { flat, nested };

    Shape shape;
    std::string earlier_version;
    std::string new_version;
    SeededImage earlier_core, earlier_worker, new_core;
    // The new archive's own bytes of the two files a build reads.
    std::string new_compose;
    std::string new_digests;

    // An appliance's inventory that holds the earlier core image: a patch build of the
    // earlier release against it packs only the worker.
    std::string earlier_inventory() const;

    // The names a build of the new release leaves at the top of its folder.
    std::set<std::string> new_bundle_names() const;
};

// Seeds the three images in the rig's registry and publishes both releases, both in
// `shape`, with versions that name the shape ("7.0.0-nested", "7.1.0-nested").
ReleasePair publish_release_pair(ReleaseServer& server, DockerRig& rig, ReleasePair::Shape shape);

}  // namespace baydock::test
