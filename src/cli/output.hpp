// The byte writers the front end prints through, and standard error behind the one lock
// that keeps the driver's lines and the progress lines from interleaving.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace baydock::cli {

// A destination for bytes. Writing never fails from the caller's point of view: a
// closed pipe or a full disk loses the text, never the run's exit code.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Writes straight to a descriptor, completing short writes and retrying EINTR; stops
// quietly at the first other error (EPIPE included, with SIGPIPE ignored). Does not own
// the descriptor.
class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override;

private:
    int fd_;
};

// Keeps everything written, for a caller that wants the text (tests drive cli_run so).
// Safe to write from several threads.
class StringWriter final : public Writer {
public:
    void write(std::string_view bytes) override;
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Standard error shared by the driver and the progress printer. Each write is one whole
// line taken under the lock, so lines never mix. Lock order: a caller that holds a lock
// of its own (the printer's state lock) takes it before writing here, never after.
class SharedStandardError {
public:
    explicit SharedStandardError(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {}
    void write(std::string_view bytes);

private:
    std::mutex mutex_;
    std::unique_ptr<Writer> writer_;
};

using SharedStderr = std::shared_ptr<SharedStandardError>;

}  // namespace baydock::cli
