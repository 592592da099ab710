// One packed image as the bundle manifest records it. The image packer produces these
// and the manifest module writes and reads them, so the record sits with the images.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"

namespace baydock::images {

struct ManifestImage {
    std::string ref;                        // as the release lists it
    std::string digest;                     // the chosen registry digest
    std::vector<std::string> repo_digests;  // as docker reported them, sorted

    bool operator==(const ManifestImage&) const = default;
};

// Reads one image entry of bundle-manifest.json ("struct ManifestImage": `ref` and
// `digest` required, `repo_digests` optional).
common::json::Decoded decode(const common::json::Value& v, ManifestImage& out);

}  // namespace baydock::images
