// The built-in gzip stream beside `gzip -6` on the same tar data, and compile_bundle_iso
// with pigz present beside the same steps run by hand (pigz, sha256sum, xorriso), in one
// run. Sizes in MiB: BAYDOCK_BENCH_GZIP_MIB (targets set for 512) and
// BAYDOCK_BENCH_BUNDLE_MIB (targets set for 1024); the defaults keep CI quick. The work
// folder is on tmpfs when there is one (BAYDOCK_BENCH_DIR overrides): what is compared
// is the work of the steps, not the disk's write-back, which varies by seconds between
// two identical runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bundle/iso_master.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using namespace baydock;
using namespace baydock::bench;

namespace {





// Runs a shell line (this is the benchmark's own plumbing, not product code).
void sh(const std::string& script, common::OutputMode output = common::OutputMode::discard) {
    auto out = common::run_process(common::ProcessOptions{
        .argv = {"/bin/sh", "-c", script}, .stdout_mode = output, .stderr_mode = output});
    must(out && out->status.success(), "failed: " + script);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Real archive bytes: a tar of /usr/share, cut or repeated to the size asked.
void make_tar_data(const fs::path& path, size_t bytes) {
    sh(fmt::format("tar -cf - -C /usr share 2>/dev/null | head -c {} > {}; true", bytes, quoted(path)));
    const size_t once = fs::file_size(path);
    must(once > 0, "tar of /usr/share gave nothing");
    auto in = common::InputFile::open(path);
    auto out = common::OutputFile::create(path.string() + ".full");
    must(in && out, "cannot copy the tar data");
    std::vector<char> buffer(1 << 20);
    for (size_t done = 0; done < bytes;) {
        auto n = in->read(std::span<char>(buffer.data(), std::min(buffer.size(), bytes - done)));
        must(n.has_value(), "read failed");
        if (*n == 0) {
            ::lseek(in->fd(), 0, SEEK_SET);
            continue;
        }
        must(out->write_all(std::string_view(buffer.data(), *n)).has_value(), "write failed");
        done += *n;
    }
    must(out->close().has_value(), "close failed");
    fs::rename(path.string() + ".full", path);
}

void drop_dirty_pages() { ::sync(); }

}  // namespace

int main() {
    const size_t gzip_mib = env_size("BAYDOCK_BENCH_GZIP_MIB", 32);
    const size_t bundle_mib = env_size("BAYDOCK_BENCH_BUNDLE_MIB", 64);
    const char* dir_env = std::getenv("BAYDOCK_BENCH_DIR");
    std::string base = dir_env && *dir_env ? dir_env : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/bd-iso-bench-XXXXXX";
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed in " + base);
    const fs::path work = tmpl;
    fmt::print("working in {}\n", work.string());

    // --- the built-in compressor beside gzip -6 ---
    const fs::path data = work / "data.tar";
    make_tar_data(data, gzip_mib << 20);
    sh("cat " + quoted(data) + " > /dev/null");
    const fs::path ours_dir = work / "ours";
    fs::create_directories(ours_dir);
    fs::create_hard_link(data, ours_dir / "images.tar");  // the compressor deletes only this link

    reset_peak_memory();
    const long baseline_kib = peak_memory_kib();
    const double ours = seconds([&] {
        auto r = bundle::gzip_images_archive(ours_dir);
        must(r.has_value(), r ? "" : r.error());
    });
    const long peak_kib = peak_memory_kib();
    const double gzip = seconds([&] { sh(fmt::format("gzip -6 -n -c {} > {}", quoted(data), quoted(work / "gzip.gz"))); });
    const auto ours_size = fs::file_size(ours_dir / "images.tar.gz");
    const auto gzip_size = fs::file_size(work / "gzip.gz");
    sh(fmt::format("gzip -dc {} | cmp - {}", quoted(ours_dir / "images.tar.gz"), quoted(data)));

    fmt::print("built-in gzip stream over {} MiB of tar data\n", gzip_mib);
    fmt::print("  built-in level 6   {:8.3f} s  {} bytes\n", ours, ours_size);
    fmt::print("  gzip -6            {:8.3f} s  {} bytes\n", gzip, gzip_size);
    fmt::print("  time ratio {:.3f} (target <= 1.1), size ratio {:.4f} (target within 1%)\n", ours / gzip,
               static_cast<double>(ours_size) / static_cast<double>(gzip_size));
    fmt::print("  peak memory {} KiB, {} KiB above the program's own (target < 16 MiB)\n", peak_kib,
               peak_kib - baseline_kib);
    fs::remove_all(ours_dir);
    fs::remove(work / "gzip.gz");
    fs::remove(data);

    // --- compile_bundle_iso beside the same steps by hand ---
    const fs::path source = work / "source.tar";
    make_tar_data(source, bundle_mib << 20);
    auto make_bundle = [&](const fs::path& dir) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir / "config");
        fs::create_hard_link(source, dir / "images.tar");
        must(common::write_file(dir / "bundle-manifest.json",
                                "{\"version\": \"2.4.0\", \"kind\": \"full\", \"profiles\": [], \"storage\": \"disabled\", "
                                "\"images\": [], \"builder\": {\"name\": \"ov-baydock\", \"version\": \"0.1.8\"}}\n")
                 .has_value(),
             "manifest");
        must(common::write_file(dir / "image-digests.tsv", "registry.example/app:1\n").has_value(), "digests");
        must(common::write_file(dir / "config" / "app.env", "MODE=offline\n").has_value(), "config");
    };
    sh("cat " + quoted(source) + " > /dev/null");
    const fs::path bundle = work / "bundle", by_hand = work / "by-hand";
    const fs::path iso = work / "ours.iso", hand_iso = work / "by-hand.iso";

    auto run_ours = [&] {
        make_bundle(bundle);
        fs::remove(iso);
        drop_dirty_pages();
        return seconds([&] {
            // The tools print to our streams; keep the benchmark's report readable.
            int saved_out = ::dup(1), saved_err = ::dup(2), null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            auto r = bundle::compile_bundle_iso(bundle.string(), iso.string(), "bench");
            ::dup2(saved_out, 1);
            ::dup2(saved_err, 2);
            ::close(saved_out);
            ::close(saved_err);
            ::close(null);
            must(r.has_value(), r ? "" : r.error().text);
        });
    };
    auto run_by_hand = [&] {
        make_bundle(by_hand);
        fs::remove(hand_iso);
        drop_dirty_pages();
        return seconds([&] {
            sh(fmt::format("pigz -f {0}/images.tar && "
                           "(cd {0} && find . -type f ! -name SHA256SUMS -printf '%P\\n' | LC_ALL=C sort | "
                           "xargs -d '\\n' sha256sum > SHA256SUMS) && "
                           "xorriso -as mkisofs -iso-level 3 -r -J -joliet-long -V OV_OFFLINE_BENCH -o {1} {0}",
                           quoted(by_hand), quoted(hand_iso)));
        });
    };
    const int rounds = 3;
    double ours_iso = 1e300, hand = 1e300;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so neither always meets the other's leftovers.
        if (round % 2 == 0) {
            ours_iso = std::min(ours_iso, run_ours());
            hand = std::min(hand, run_by_hand());
        } else {
            hand = std::min(hand, run_by_hand());
            ours_iso = std::min(ours_iso, run_ours());
        }
    }
    fmt::print("compile_bundle_iso of a {} MiB bundle with pigz (best of {})\n", bundle_mib, rounds);
    fmt::print("  compile_bundle_iso {:8.3f} s\n", ours_iso);
    fmt::print("  by hand            {:8.3f} s  (pigz -f, sha256sum, xorriso)\n", hand);
    fmt::print("  time ratio {:.3f} (target <= 1.0)\n", ours_iso / hand);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
