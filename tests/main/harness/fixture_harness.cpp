// The release server and, on request, the docker rig of tests/support, for the page's
// browser tests: they run in Node, and this program gives them the same fixtures the
// C++ tests use instead of a second copy of them.
//
// fixture_harness [--docker]
// Standard output, first line: {"ready":{"releaseUrl":URL,"env":{NAME:VALUE,...}}}, the
// environment a command harness needs to build against these fixtures (the rig's
// DOCKER_HOST, DOCKER_CONFIG and PATH with --docker, and OV_RELEASE_BASE_URL), or
// {"error":TEXT} when a fixture does not start (then it exits 1).
// Standard input, one JSON request per line, each answered {"id":ID,"ok":VALUE} or
// {"id":ID,"err":TEXT}:
//   {"id":ID,"seed":{"name":N,"tag":T,"content":C}}   an image pushed to the registry and
//                                                      removed from the engine:
//                                                      {"ref","repository","digest"}
//   {"id":ID,"put":{"path":P,"text":T}}               a file served at P
//   {"id":ID,"release":{"version":V,"files":[{"name","content"},...]}}
//                                                      the release archive of V (tar.gz)
//   {"id":ID,"set":{"path":P,"status"?,"delay"?,"chunk_size"?,"hold_file"?}}   switches of one path
//   {"id":ID,"clear":null}                            no switches
//   {"id":ID,"requests":P}                            [{"method","path"},...] seen for P
// At the end of input (or on SIGTERM) every fixture is stopped and the program exits 0.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/archive_maker.hpp"
#include "support/docker_rig.hpp"
#include "support/release_server.hpp"

namespace {

using namespace baydock::test;
using nlohmann::json;

void say(const json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

json answer(ReleaseServer& server, DockerRig* rig, const json& request) {
    if (request.contains("seed")) {
        if (!rig) throw std::runtime_error("seed needs the docker rig (--docker)");
        const auto& seed = request["seed"];
        auto image = rig->seed_image(rig->unique_repository(seed.at("name").get<std::string>()),
                                     seed.at("tag").get<std::string>(), seed.at("content").get<std::string>());
        return {{"ref", image.ref}, {"repository", image.repository}, {"digest", image.digest}};
    }
    if (request.contains("put")) {
        server.put(request["put"].at("path").get<std::string>(), request["put"].at("text").get<std::string>());
        return nullptr;
    }
    if (request.contains("release")) {
        const auto& release = request["release"];
        const auto version = release.at("version").get<std::string>();
        std::vector<ArchiveEntry> entries;
        for (const auto& file : release.at("files"))
            entries.push_back(file_entry(file.at("name").get<std::string>(), file.at("content").get<std::string>()));
        const auto path = fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version);
        const auto bytes = archive_bytes(entries);
        server.put(path, bytes);
        return {{"path", path}, {"bytes", bytes.size()}};
    }
    if (request.contains("set")) {
        const auto& set = request["set"];
        PathSwitches switches;
        if (set.contains("status")) switches.status = set["status"].get<unsigned>();
        if (set.contains("delay")) switches.delay_seconds = set["delay"].get<double>();
        if (set.contains("chunk_size")) switches.chunk_size = set["chunk_size"].get<size_t>();
        if (set.contains("hold_file")) switches.hold_file = set["hold_file"].get<std::string>();
        server.set(set.at("path").get<std::string>(), switches);
        return nullptr;
    }
    if (request.contains("clear")) {
        server.clear_switches();
        return nullptr;
    }
    if (request.contains("requests")) {
        json out = json::array();
        for (const auto& logged : server.requests_for(request["requests"].get<std::string>()))
            out.push_back({{"method", logged.method}, {"path", logged.path}});
        return out;
    }
    throw std::runtime_error("unknown request: " + request.dump());
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM and SIGINT end the read below (no SA_RESTART), so the fixtures stop as
    // at the end of input instead of leaving dockerd behind.
    struct sigaction stop {};
    stop.sa_handler = [](int) {};
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const bool docker = argc > 1 && std::string(argv[1]) == "--docker";
    std::unique_ptr<ReleaseServer> server;
    DockerRig* rig = nullptr;
    try {
        server = std::make_unique<ReleaseServer>();
        json env = json::object();
        if (docker) {
            rig = &DockerRig::shared();
            for (const auto& [name, value] : rig->environment()) env[name] = value;
        }
        env["OV_RELEASE_BASE_URL"] = server->base_url();
        say({{"ready", {{"releaseUrl", server->base_url()}, {"env", env}}}});
    } catch (const std::exception& e) {
        say({{"error", e.what()}});
        return 1;
    }

    for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json id = nullptr;
        try {
            json request = json::parse(line);
            id = request.value("id", json(nullptr));
            say({{"id", id}, {"ok", answer(*server, rig, request)}});
        } catch (const std::exception& e) {
            say({{"id", id}, {"err", e.what()}});
        }
    }
    return 0;
}
