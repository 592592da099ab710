// pack_images and verify_images_tar; see image_packing.hpp for the contract.
#include "images/image_packing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/archive_reader.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"

namespace baydock::images {
namespace {

// The packer's events go to a borrowed callback that may be empty.
void report(const common::ProgressCallback& emit, common::ProgressEvent event) {
    if (emit) emit(std::move(event));
}

namespace json = common::json;

// The archives as bundle/layout.hpp names them: this layer sits below the bundle's and
// cannot include it, so the two names it writes stand here too.
constexpr std::string_view kArchiveName = "images.tar";
constexpr std::string_view kCompressedArchiveName = "images.tar.gz";

// The text after the first "@" of every RepoDigests item that has one, in docker's order.
std::vector<std::string> registry_digests(const std::vector<std::string>& repo_digests) {
    std::vector<std::string> digests;
    for (const auto& item : repo_digests)
        if (auto at = item.find('@'); at != std::string::npos) digests.push_back(item.substr(at + 1));
    return digests;
}

std::string repository_of(std::string_view ref) { return ref_without_tag(normalize_image_ref(ref)); }

// Up to this many pulls run at once: one more than the engine's default of three
// concurrent layer downloads, which it counts across all pulls. With only three, its
// downloads stand idle whenever a pull has its layers and is still unpacking them; one
// more keeps a download waiting for the slot that frees. More than that only queues in
// the engine (eight images took no less time with six or eight at once).
constexpr size_t kPullsInFlight = 4;

// The pulls of one packing, each on a blocking-pool thread of its own, numbered from 0
// in the order they are started. Whatever still runs when the queue goes (an image
// failed, an engine threw, an event sink threw) is stopped and waited for, so no pull
// outlives the packing; the tasks borrow the engine, the platform, the stop signal and
// the queue's state, which all outlive them.
class PullQueue {
public:
    PullQueue(common::Runtime& runtime, const DockerEngine& engine, const std::optional<std::string>& platform)
        : runtime_(runtime), engine_(engine), platform_(platform) {}
    PullQueue(const PullQueue&) = delete;
    PullQueue& operator=(const PullQueue&) = delete;
    ~PullQueue() {
        stop_.trigger();
        for (auto& pull : pulls_)
            if (pull) (void)pull->join();
    }

    void start(std::string reference) {
        const size_t index = pulls_.size();
        {
            std::lock_guard lock(mutex_);
            ended_.push_back(false);
            ++running_;
        }
        pulls_.push_back(runtime_.spawn_blocking([this, index, reference = std::move(reference)] {
            Pulled pulled;
            try {
                pulled.result = engine_.pull_stoppable(reference, platform_, stop_);
            } catch (...) {
                pulled.thrown = std::current_exception();
            }
            end(index, !pulled.result || pulled.thrown);
            return pulled;
        }));
        // A runtime that refuses the task (it is shutting down) never runs it: the pull
        // ends here, failed, with the refusal as its result.
        if (pulls_.back()->ready()) end(index, true);
    }

    size_t started() const { return pulls_.size(); }

    // Whether another pull may start now: fewer than kPullsInFlight run, and none has
    // failed (later images are then left alone).
    bool has_room() const {
        std::lock_guard lock(mutex_);
        return running_ < kPullsInFlight && !failed_;
    }

    // How many pulls have ended so far; what wait() compares with.
    size_t ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }

    // Blocks until pull `index` has ended (true) or some pull has ended since `ends_seen`
    // (false: another may start). Every wake-up is a pull that ended, so a caller that
    // cannot start anything then never spins.
    bool wait(size_t index, size_t ends_seen) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_[index] || ends_ != ends_seen; });
        return ended_[index];
    }

    // The result of pull `index`, which has ended. An engine that threw throws here
    // again, on the packing thread, as it did when pulls ran there.
    [[nodiscard]] Result<void> finish(size_t index) {
        auto joined = pulls_[index]->join();
        pulls_[index].reset();
        if (!joined) return fail(joined.error());
        if (joined->thrown) std::rethrow_exception(joined->thrown);
        return std::move(joined->result);
    }

private:
    struct Pulled {
        Result<void> result;
        std::exception_ptr thrown;
    };

    // Pull `index` has ended (once; a second call changes nothing).
    void end(size_t index, bool failed) {
        {
            std::lock_guard lock(mutex_);
            if (ended_[index]) return;
            ended_[index] = true;
            --running_;
            ++ends_;
            failed_ = failed_ || failed;
        }
        changed_.notify_all();
    }

    common::Runtime& runtime_;
    const DockerEngine& engine_;
    const std::optional<std::string>& platform_;
    common::StopSignal stop_;
    std::vector<std::optional<common::TaskHandle<Pulled>>> pulls_;  // the packing thread's own

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> ended_;
    size_t running_ = 0;
    size_t ends_ = 0;
    bool failed_ = false;
};

// Two entries that name the same image in its normal form (a line listed twice, a tag
// pinned by digest and the same tag unpinned) share its local tag, which a pull or a
// tag step moves. The later one starts only once the earlier one is tagged and
// inspected, so each sees what pulls one after another would have shown it.
bool waits_for_earlier_image(const std::vector<DigestEntry>& entries, size_t first_unsettled, size_t candidate) {
    const std::string image = normalize_image_ref(entries[candidate].ref);
    for (size_t k = first_unsettled; k < candidate; ++k)
        if (normalize_image_ref(entries[k].ref) == image) return true;
    return false;
}

// The platform the save is to carry (DockerEngine::save_platform), asked on a blocking
// thread while the pulls run: the answer costs a docker client start, which then never
// holds up the save. The task borrows the engine, so it is always joined before the
// packing returns.
class SavePlatform {
public:
    SavePlatform(common::Runtime& runtime, const DockerEngine& engine, const std::optional<std::string>& platform)
        : platform_(platform) {
        if (platform)
            task_.emplace(runtime.spawn_blocking([&engine, platform] { return engine.save_platform(platform); }));
    }
    SavePlatform(const SavePlatform&) = delete;
    SavePlatform& operator=(const SavePlatform&) = delete;
    ~SavePlatform() {
        if (task_) (void)task_->join();
    }

    // The answer; the platform as given when the task could not give one.
    std::optional<std::string> take() {
        if (!task_) return platform_;
        auto answer = task_->join();
        task_.reset();
        return answer ? std::move(*answer) : platform_;
    }

private:
    std::optional<std::string> platform_;
    std::optional<common::TaskHandle<std::optional<std::string>>> task_;
};

// After a pull: tag when pinned as repository:tag@digest, inspect and choose the digest.
Result<ManifestImage> settle_image(const DigestEntry& entry, const DockerEngine& engine) {
    const std::string& ref = entry.ref;
    const std::string name = ref_without_digest(ref);
    const std::optional<std::string> written_digest = ref_digest(ref);
    if (written_digest && ref_has_tag(ref)) {
        // Pulling by digest leaves the image untagged; give it its tag on exactly that digest.
        const std::string source = fmt::format("{}@{}", ref_without_tag(ref), *written_digest);
        if (auto tagged = engine.tag(source, name); !tagged)
            return fail(fmt::format("Failed to tag pulled image {}: {}", ref, tagged.error()));
    }

    auto repo_digests = engine.repo_digests(name);
    if (!repo_digests) repo_digests = engine.repo_digests(ref);
    if (!repo_digests) return fail(fmt::format("Failed to inspect pulled image {}: {}", ref, repo_digests.error()));

    const std::vector<std::string> digests = registry_digests(*repo_digests);
    if (digests.empty())
        return fail(fmt::format(
            "{} has no registry digest after pull (RepoDigests is empty); the image must come from a registry", ref));

    std::string chosen;
    const std::optional<std::string> pin = written_digest ? written_digest : entry.digest;
    if (pin) {
        if (std::find(digests.begin(), digests.end(), *pin) == digests.end())
            return fail(fmt::format(
                "{} resolved to {} but the release manifest pins {}; refusing to bundle a different image than the "
                "release lists",
                ref, fmt::join(digests, ", "), *pin));
        chosen = *pin;
    } else {
        const std::string wanted = repository_of(ref);
        chosen = digests.front();
        for (const auto& item : *repo_digests) {
            auto at = item.find('@');
            if (at == std::string::npos) continue;
            if (repository_of(std::string_view(item).substr(0, at)) == wanted) {
                chosen = item.substr(at + 1);
                break;
            }
        }
    }

    std::vector<std::string> sorted = std::move(*repo_digests);
    std::sort(sorted.begin(), sorted.end());
    return ManifestImage{ref, std::move(chosen), std::move(sorted)};
}

Result<void> give_new_file_mode(const std::filesystem::path& archive) {
    common::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0666 & ~common::current_umask()) != 0)
        return fail(fmt::format("Cannot set the mode of {}: {}", archive.string(), common::last_os_error()));
    return {};
}

// Steps from the first pull on; the caller removes images.tar when this fails.
//
// Pulls overlap (up to kPullsInFlight), while everything else keeps the order of the
// list on this thread: each image is announced when its pull starts, and tagged,
// inspected and checked against its pin only after every image before it, so the first
// failing image in list order is the one reported, whichever pull failed first.
Result<std::vector<ManifestImage>> pull_save_verify(const std::filesystem::path& archive,
                                                    const std::vector<DigestEntry>& entries,
                                                    const DockerEngine& engine,
                                                    const std::optional<std::string>& platform,
                                                    const common::ProgressCallback& emit, common::Runtime& runtime) {
    // The list is downloaded; refuse a reference docker would read as an option before
    // any image is pulled.
    for (const auto& entry : entries)
        if (auto ok = check_image_reference(entry.ref); !ok) return fail(ok.error());

    SavePlatform save_platform(runtime, engine, platform);
    std::vector<ManifestImage> images;
    std::vector<std::string> save_list;
    const size_t n = entries.size();
    {
        PullQueue pulls(runtime, engine, platform);
        for (size_t i = 0; i < n; ++i) {
            // Start what has room, in list order, until image i has been pulled. Image i
            // itself starts in the first round at the latest: no image before it still
            // runs or is unsettled, and none after it has started that could have failed.
            for (;;) {
                const size_t ends_seen = pulls.ends();
                while (pulls.started() < n && pulls.has_room() &&
                       !waits_for_earlier_image(entries, i, pulls.started())) {
                    const size_t next = pulls.started();
                    report(emit,
                           common::stage_event("pulling_images",
                                               fmt::format("Pulling image {}/{}: {}", next + 1, n, entries[next].ref),
                                               static_cast<double>(next) / static_cast<double>(n) * 90.0));
                    pulls.start(entries[next].ref);
                }
                if (pulls.wait(i, ends_seen)) break;
            }
            const auto& entry = entries[i];
            if (auto pulled = pulls.finish(i); !pulled)
                return fail(fmt::format("Failed to pull image {}: {}", entry.ref, pulled.error()));
            auto image = settle_image(entry, engine);
            if (!image) return fail(image.error());
            images.push_back(std::move(*image));
            std::string name = ref_without_digest(entry.ref);
            if (std::find(save_list.begin(), save_list.end(), name) == save_list.end())
                save_list.push_back(std::move(name));
        }
    }

    report(emit, common::stage_event("saving_images",
                           fmt::format("Saving {} images to images.tar (this can take several minutes)...",
                                       save_list.size()),
                           92.0));
    if (auto saved = engine.save(archive, save_list, save_platform.take()); !saved) return fail(saved.error());

    report(emit, common::stage_event("verifying_images", "Verifying images.tar contents...", 98.0));
    if (!common::exists_following_links(archive))
        return fail("docker save reported success but images.tar was not created");
    auto missing = verify_images_tar(archive, entries);
    if (!missing) return fail(missing.error());
    if (!missing->empty())
        return fail(fmt::format("images.tar is missing {} listed image(s): {}", missing->size(),
                                fmt::join(*missing, ", ")));

    // docker writes the archive 0600; it gets the mode of every other file of the bundle
    // (0666 less the umask), as images.tar.gz made from it does.
    if (auto moded = give_new_file_mode(archive); !moded) return fail(moded.error());

    report(emit, common::stage_event("images_packed", fmt::format("Packed {} images into images.tar.", n), 100.0));
    return images;
}

// --- verification ---------------------------------------------------------------------

using common::archive_error_text;

// What docker save writes as manifest.json or index.json is a few kilobytes per image.
// A tar header can declare an entry of any size, and a sparse one reads as that many
// zero bytes without taking room in the file: past this, it is not docker's document.
constexpr size_t kMaxNamesDocumentBytes = 16u << 20;

// The current entry's data as UTF-8 text.
Result<std::string> read_entry_text(struct archive* a) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        if (got < 0) return fail(archive_error_text(a));
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > kMaxNamesDocumentBytes)
            return fail(fmt::format("the entry is larger than {} bytes", kMaxNamesDocumentBytes));
        bytes.append(buffer, static_cast<size_t>(got));
    }
    if (!common::is_valid_utf8(bytes)) return fail(std::string(common::kNotUtf8Text));
    return bytes;
}

void add_name(std::set<std::string>& names, const std::optional<json::Value>& value) {
    if (value && value->kind() == json::Kind::string) names.insert(normalize_image_ref(value->string()));
}

// "manifest.json": an array of image records whose "RepoTags" list the names.
void add_manifest_names(std::set<std::string>& names, const json::Value& document) {
    if (document.kind() != json::Kind::array) return;
    for (const auto& image : document.array()) {
        if (image.kind() != json::Kind::object) continue;
        const auto tags = image.find("RepoTags");
        if (!tags || tags->kind() != json::Kind::array) continue;
        for (const json::Value tag : tags->array()) add_name(names, tag);
    }
}

// "index.json": an OCI index whose manifests carry the names in their annotations.
void add_index_names(std::set<std::string>& names, const json::Value& document) {
    if (document.kind() != json::Kind::object) return;
    const auto manifests = document.find("manifests");
    if (!manifests || manifests->kind() != json::Kind::array) return;
    for (const auto& manifest : manifests->array()) {
        if (manifest.kind() != json::Kind::object) continue;
        const auto annotations = manifest.find("annotations");
        if (!annotations || annotations->kind() != json::Kind::object) continue;
        add_name(names, annotations->find("io.containerd.image.name"));
        add_name(names, annotations->find("org.opencontainers.image.ref.name"));
    }
}

Result<void> read_names_document(struct archive* a, std::string_view file_name, std::set<std::string>& names) {
    auto text = read_entry_text(a);
    if (!text) return fail(fmt::format("Failed to read {} from images.tar: {}", file_name, text.error()));
    auto document = json::parse(*text);
    if (!document) return fail(fmt::format("Invalid {} in images.tar: {}", file_name, document.error()));
    if (file_name == "manifest.json")
        add_manifest_names(names, document->root());
    else
        add_index_names(names, document->root());
    return {};
}

}  // namespace

Result<std::vector<ManifestImage>> pack_images(const std::filesystem::path& bundle_dir,
                                               const std::vector<DigestEntry>& entries, const DockerEngine& engine,
                                               const std::optional<std::string>& platform,
                                               const common::ProgressCallback& emit, common::Runtime& runtime,
                                               const PackOptions& options) {
    // Each check is a docker client start and a round trip to the daemon (a few tenths of
    // a second): a caller that has just made it is not made to wait for it twice.
    if (!options.engine_checked) {
        if (auto available = engine.check_available(); !available) return fail(available.error());
    }

    const std::filesystem::path archive = bundle_dir / kArchiveName;
    (void)common::remove_file(archive);
    (void)common::remove_file(bundle_dir / kCompressedArchiveName);

    auto images = pull_save_verify(archive, entries, engine, platform, emit, runtime);
    if (!images) (void)common::remove_file(archive);
    return images;
}

Result<std::vector<std::string>> verify_images_tar(const std::filesystem::path& archive,
                                                   const std::vector<DigestEntry>& entries) {
    // The archive lies in a bundle folder: a link planted at its name is followed only
    // within that folder, and only a regular file is read.
    auto file = common::open_file_beneath(archive.parent_path(), archive.filename().native());
    if (!file) return fail(fmt::format("Failed to open {}: {}", common::lossy_utf8(archive.native()), file.error()));

    common::ArchiveReader reader = common::new_archive_reader();
    if (!reader) return fail(fmt::format("Failed to open {}: {}", common::lossy_utf8(archive.native()),
                                         common::os_error_text(ENOMEM)));
    // Plain tar only: docker save writes no compression, and a compressed file here is a
    // mistake to report, not to unpack.
    archive_read_support_format_tar(reader.get());
    // A regular file lets libarchive skip layer data with lseek instead of reading it.
    if (archive_read_open_fd(reader.get(), file->fd(), 65536) != ARCHIVE_OK)
        return fail(fmt::format("Corrupt images.tar entry: {}", archive_error_text(reader.get())));

    std::set<std::string> names;
    for (;;) {
        if (auto going = common::check_not_stopped(); !going) return fail(going.error());
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_RETRY (a damaged header that a scan might get past) is as bad as a fatal
        // error here: an archive we cannot read straight through is not the one docker wrote.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(fmt::format("Corrupt images.tar entry: {}", archive_error_text(reader.get())));

        const char* raw = archive_entry_pathname(entry);
        if (!raw) raw = archive_entry_pathname_utf8(entry);
        const std::string path = raw ? common::lossy_utf8(raw) : std::string();
        if (path == "manifest.json" || path == "index.json") {
            if (auto read = read_names_document(reader.get(), path, names); !read) return fail(read.error());
        } else if (int skipped = archive_read_data_skip(reader.get()); skipped != ARCHIVE_OK && skipped != ARCHIVE_WARN) {
            return fail(fmt::format("Corrupt images.tar entry: {}", archive_error_text(reader.get())));
        }
    }

    std::set<std::string> repositories;
    for (const auto& name : names) repositories.insert(ref_without_tag(name));

    // Both sides in the one canonical form: "docker.io/library/redis" and
    // "library/redis@sha256:..." are the repository the archive calls "redis:latest".
    std::vector<std::string> missing;
    for (const auto& entry : entries) {
        const bool present = ref_has_tag(entry.ref)
                                 ? names.contains(normalize_image_ref(entry.ref))
                                 : repositories.contains(ref_without_tag(normalize_image_ref(entry.ref)));
        if (!present) missing.push_back(entry.ref);
    }
    return missing;
}

}  // namespace baydock::images
