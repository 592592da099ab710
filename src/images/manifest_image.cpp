// Reading one image entry of the bundle manifest.
#include "images/manifest_image.hpp"

namespace baydock::images {

// The record is read into a local, and out is assigned only when read_record succeeds, so a
// failing entry leaves out unchanged; "repo_digests" may be absent.
common::json::Decoded decode(const common::json::Value& v, ManifestImage& out) {
    namespace json = common::json;
    ManifestImage image;
    const json::Field fields[] = {
        json::required("ref", image.ref),
        json::required("digest", image.digest),
        json::optional("repo_digests", image.repo_digests),
    };
    if (auto r = json::read_record(v, "struct ManifestImage", fields); !r) return r;
    out = std::move(image);
    return {};
}

}  // namespace baydock::images
