// verify_images_tar over an images.tar made of the input (its headers' checksums made
// right, so that mutations reach what the headers say), against a fixed list of the
// reference forms a release lists (tags, digests, the default registry, a port).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "images/image_packing.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

const fuzz::ScratchDir scratch("fuzz-images-tar");

const std::vector<images::DigestEntry> kEntries = {
    {"reg.example/app:1", "sha256:aa"},
    {"docker.io/library/nginx:1.25", std::nullopt},
    {"redis", std::nullopt},
    {"reg.example/team/api:3@sha256:cc", std::nullopt},
    {"127.0.0.1:5000/test/app", "sha256:dd"},
    {" reg.example/gone:2@sha256:bb", std::nullopt},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto archive = scratch / "images.tar";
    fuzz::write_bytes(archive, fuzz::with_header_checksums(std::string(fuzz::as_text(data, size))));
    auto missing = images::verify_images_tar(archive, kEntries);
    if (!missing) {
        expect(!missing.error().empty(), "an empty error text");
        return 0;
    }
    // What is missing is listed as the release lists it, in its order.
    size_t at = 0;
    for (const auto& ref : *missing) {
        while (at < kEntries.size() && kEntries[at].ref != ref) ++at;
        expect(at < kEntries.size(), "{:?} is missing but not listed", ref);
        ++at;
    }
    return 0;
}
