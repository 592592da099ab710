// The strict JSON reader: one text, read as every record the program reads from outside
// (inventory, bundle manifest, dist tag, RepoDigests, the page's request and each
// command's arguments), checked against nlohmann's reader, and the writer's round trips:
// what we write, we read back equal.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/inventory.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "images/docker_engine.hpp"
#include "main/commands/arguments.hpp"
#include "main/shell/page_request.hpp"
#include "pipeline/release_server.hpp"

namespace {

using namespace baydock;
namespace json = common::json;
using fuzz::expect;

const fuzz::ScratchDir scratch("fuzz-json");

constexpr std::string_view kInvokeKey = "0123456789abcdef0123456789abcdef";

// Our tree as nlohmann's, members in document order (a repeated key: the last wins, as
// Value::find has it).
json::Ordered to_nlohmann(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: return nullptr;
        case json::Kind::boolean: return v.boolean();
        case json::Kind::string: return std::string(v.string());
        case json::Kind::number:
            switch (v.number_class()) {
                case json::Value::NumberClass::unsigned_integer: return v.as_unsigned();
                case json::Value::NumberClass::signed_integer: return v.as_signed();
                case json::Value::NumberClass::floating: return v.as_double();
            }
            break;
        case json::Kind::array: {
            json::Ordered out = json::Ordered::array();
            for (const auto& item : v.array()) out.push_back(to_nlohmann(item));
            expect(out.size() == v.array().size(), "an array walks {} of its {} elements", out.size(), v.array().size());
            return out;
        }
        case json::Kind::object: {
            json::Ordered out = json::Ordered::object();
            size_t walked = 0;
            for (const auto& member : v.object()) {
                out[std::string(member.key)] = to_nlohmann(member.value);
                ++walked;
            }
            expect(walked == v.object().size(), "an object walks {} of its {} members", walked, v.object().size());
            return out;
        }
    }
    expect(false, "a value of no kind");
    return nullptr;
}

// nlohmann compares numbers across their classes by value, as JSON means them.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) { return a == b; }

// Without recursion: nlohmann reads documents nested far deeper than our stack would walk.
size_t depth_of(const nlohmann::json& root) {
    size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> open{{&root, 0}};
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& item : *v) open.emplace_back(&item, depth + 1);
    }
    return deepest;
}

void check_error_text(std::string_view error) {
    expect(!error.empty(), "an empty error text");
    expect(error.find(" at line ") != std::string_view::npos, "an error without a position: {}", error);
}

void read_as_records(std::string_view text, const json::Value& root) {
    // The records decode or refuse; a refusal is a whole text.
    if (auto r = json::parse_as<bundle::Inventory>(text); !r) check_error_text(r.error());
    if (auto r = json::parse_as<pipeline::DistTag>(text); !r) check_error_text(r.error());
    (void)images::parse_repo_digests("app:1", std::string(text));

    auto inventory_file = scratch / "inventory.json";
    fuzz::write_bytes(inventory_file, text);
    (void)bundle::read_inventory(inventory_file);

    if (auto request = shell::read_page_request(text, kInvokeKey))
        expect(request->args.kind() == json::Kind::object, "a page request's args that are no object");

    (void)commands::read_greet_args("greet", root);
    (void)commands::read_load_inventory_args("load_inventory", root);
    (void)commands::read_query_releases_args("query_releases", root);
    (void)commands::read_list_profiles_args("list_profiles", root);
    (void)commands::read_download_bundle_args("download_bundle", root);
    (void)commands::read_build_delta_bundle_args("build_delta_bundle", root);
    (void)commands::read_compile_iso_args("compile_iso", root);
    (void)commands::read_chunk_file_args("chunk_file", root);
    (void)commands::read_sftp_upload_args("sftp_upload", root);

    // The manifest is the record we also write: writing what we read and reading it
    // again gives the same record.
    auto manifest = bundle::parse_bundle_manifest(text);
    if (!manifest) {
        check_error_text(manifest.error());
        return;
    }
    auto dir = scratch.fresh("manifest");
    auto written = bundle::write_bundle_manifest(dir, *manifest);
    expect(written.has_value(), "a manifest that was read cannot be written: {}", written ? "" : written.error());
    auto again = bundle::parse_bundle_manifest(fuzz::read_bytes(dir / bundle::layout::kManifestFile));
    expect(again.has_value(), "a written manifest does not read back: {}", again ? "" : again.error());
    expect(*again == *manifest, "a manifest reads back different from what was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto document = json::parse(text);

    // nlohmann's reader agrees on what is JSON, but for the depth cap, and on its value.
    nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
    // A NUL byte is never JSON (nlohmann's reader takes one for the end of the text).
    if (text.find('\0') != std::string_view::npos) {
        expect(!document, "read a text that holds a NUL byte");
        check_error_text(document.error());
        return 0;
    }
    if (!document) {
        check_error_text(document.error());
        // nlohmann skips a byte-order mark, which we refuse on purpose.
        expect(theirs.is_discarded() || text.starts_with("\xEF\xBB\xBF") ||
                   depth_of(theirs) > json::ParseOptions{}.max_depth,
               "refused JSON that nlohmann reads: {}", document.error());
        return 0;
    }
    expect(!theirs.is_discarded(), "read JSON that nlohmann refuses");
    const json::Ordered ours = to_nlohmann(document->root());
    expect(same_json(nlohmann::json(ours), theirs), "read a different value than nlohmann: {} vs {}",
           ours.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
           theirs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    // The writer's two layouts read back as the same value.
    for (auto layout : {json::to_compact_text, json::to_pretty_text}) {
        auto written = layout(ours);
        expect(written.has_value(), "a value that was read cannot be written: {}", written ? "" : written.error());
        auto reread = json::parse(*written);
        expect(reread.has_value(), "written JSON does not read back: {}", reread ? "" : reread.error());
        expect(to_nlohmann(reread->root()) == ours, "written JSON reads back different: {}", *written);
    }

    read_as_records(text, document->root());
    return 0;
}
