/*
 * Reads, writes and computes the digest kept beside a saved file, and commits a save together with
 * it. Digest text is parsed strictly into records; whatever departs from the format counts as
 * unreadable, which is kept apart from having no digest at all. A save normally hashes its content
 * first and then hands the record to commit_with_digest, which reads the old digest, writes a
 * widened one, commits the file and narrows the digest again. A per-path lock spans that whole
 * sequence, because it is a read followed by dependent writes.
 */
#include "engine/memory/io/digest_file.hpp"
#include "engine/memory/io/digest_file_testing.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/memory/io/file_streams.hpp"
#include "engine/memory/platform/platform_error_text.hpp"
#include "engine/memory/io/stream_digest.hpp"

namespace ostra::quorvex {

void (*detail::digest_commit_step_hook)(int step) = nullptr;

namespace {

constexpr char const first_line_[] = "quorvex digest 1\n";
// The trailing space belongs to the tag, so the hash digits start right after it. Uses of sizeof
// subtract 1 to leave out the terminating null.
constexpr char const record_tag_[] = "xxh64 ";
/// A digest of `capacity` records is far shorter; anything longer is not one.
constexpr std::size_t longest_digest_file_ = 1024;
constexpr std::size_t read_block_bytes_ = 1 << 20;

/// Reads a record line "xxh64 <16 hex digits> <decimal size>\n" at `text`;
/// the position after it, or null when the line is not one.
char const* parse_record_(char const* text, char const* end, digest_record_t& record) noexcept {
    std::size_t const tag = sizeof(record_tag_) - 1;
    // The length is compared first so that memcmp cannot read past end.
    if (static_cast<std::size_t>(end - text) < tag || std::memcmp(text, record_tag_, tag) != 0)
        return nullptr;
    text += tag;
    std::uint64_t hash = 0;
    for (int digit = 0; digit != 16; ++digit, ++text) {
        if (text == end)
            return nullptr;
        char const c = *text;
        unsigned value;
        if (c >= '0' && c <= '9')
            value = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = static_cast<unsigned>(c - 'a' + 10);
        else
            return nullptr;
        // Sixteen digits of 4 bits fill the 64-bit hash exactly, so the shift loses nothing. The
        // first digit ends up highest: "a3" at the start gives 0xa, then 0xa3.
        hash = hash << 4 | value;
    }
    if (text == end || *text != ' ')
        return nullptr;
    ++text;
    std::uint64_t bytes = 0;
    char const* const digits = text;
    for (; text != end && *text >= '0' && *text <= '9'; ++text) {
        std::uint64_t const value = static_cast<std::uint64_t>(*text - '0');
        // Refuses a size above UINT64_MAX before the multiplication can wrap. With bytes at
        // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (bytes > (UINT64_MAX - value) / 10)
            return nullptr;
        bytes = bytes * 10 + value;
    }
    // Each size has one spelling: "0" and "70" pass, "07" and an empty number do not. The newline
    // is required, so a record cut off at the end of the text is refused.
    if (text == digits || (text - digits > 1 && *digits == '0') || text == end || *text != '\n')
        return nullptr;
    record.bytes = bytes;
    record.hash = hash;
    return text + 1;
}

/// Saves of one path take turns through the commit; paths share a lock only
/// when their names hash alike, so unrelated saves seldom wait for each other.
std::mutex& commit_lock_of_(char const* path) noexcept {
    static std::mutex locks[16];
    stream_digest_t digest;
    digest.update(path, std::strlen(path));
    return locks[digest.value() % 16];
}

} // namespace

// Building the string may throw, so the noexcept callers below wrap this call in a try block.
std::string digest_path_of(char const* path) { return std::string(path) + digest_file_suffix; }

digest_file_state_t read_digest_file(char const* path, digest_records_t& records) noexcept {
    // The count stays 0 until the whole text has parsed. After a failure, slots of the array may
    // already be overwritten, but no record is counted.
    records.count = 0;
    char text[longest_digest_file_];
    std::size_t length = 0;
    try {
        std::string const digest_path = digest_path_of(path);
        // Without blocking: a digest that is a pipe or a device is no digest.
        int const descriptor = ::open(digest_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Only ENOENT means absent. commit_with_digest skips its first digest write for that
        // state, so other failures must not be reported as absent.
        if (descriptor < 0)
            return errno == ENOENT ? digest_file_state_t::absent_k : digest_file_state_t::unreadable_k;
        struct stat status {};
        bool failed = ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode);
        while (!failed && length != sizeof(text)) {
            ssize_t const got = ::read(descriptor, text + length, sizeof(text) - length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // Zero bytes is the end of the file and a success; a negative count is a real
                // error, as EINTR was retried above.
                failed = got < 0;
                break;
            }
            length += static_cast<std::size_t>(got);
        }
        ::close(descriptor);
        // A full buffer cannot show whether more text follows, so 1023 bytes is the longest text
        // accepted.
        if (failed || length == sizeof(text))
            return digest_file_state_t::unreadable_k;
    } catch (...) {
        return digest_file_state_t::unreadable_k;
    }
    char const* const end = text + length;
    std::size_t const first = sizeof(first_line_) - 1;
    if (length < first || std::memcmp(text, first_line_, first) != 0)
        return digest_file_state_t::unreadable_k;
    char const* at = text + first;
    std::size_t count = 0;
    while (at != end) {
        // Checked before parsing, since the record is written straight into slot count of the
        // caller's array.
        if (count == digest_records_t::capacity)
            return digest_file_state_t::unreadable_k;
        at = parse_record_(at, end, records.records[count]);
        if (!at)
            return digest_file_state_t::unreadable_k;
        ++count;
    }
    if (count == 0)
        return digest_file_state_t::unreadable_k;
    records.count = count;
    return digest_file_state_t::read_k;
}

error_t write_digest_file(char const* path, digest_records_t const& records) noexcept {
    char text[longest_digest_file_];
    std::size_t length = sizeof(first_line_) - 1;
    std::memcpy(text, first_line_, length);
    // The buffer holds the largest case: the first line takes 17 bytes and a record at most 6 + 16
    // + 1 + 20 + 1 = 44, so eight records end at 369 of 1024.
    for (std::size_t i = 0; i != records.count; ++i)
        length += static_cast<std::size_t>(std::snprintf(text + length, sizeof(text) - length, "xxh64 %016llx %llu\n",
                                                         static_cast<unsigned long long>(records.records[i].hash),
                                                         static_cast<unsigned long long>(records.records[i].bytes)));
    try {
        std::string const digest_path = digest_path_of(path);
        replacing_file_t file(digest_path.c_str());
        if (error_t error = file.open())
            return error;
        if (error_t error = file.write(text, length))
            return error;
        return file.commit();
    } catch (...) {
        return detail::platform_error_text(ENOMEM);
    }
}

error_t digest_of_file(char const* path, digest_record_t& record) noexcept {
    input_file_t file(path);
    if (error_t error = file.open())
        return error;
    // The size is fixed here, so bytes appended later are not hashed. An empty file skips the loop
    // and yields size 0 with the hash of no input.
    std::uint64_t length = 0;
    if (error_t error = file.measure(length))
        return error;
    std::byte* block = new (std::nothrow) std::byte[read_block_bytes_];
    if (!block)
        return detail::platform_error_text(ENOMEM);
    stream_digest_t digest;
    error_t failure;
    for (std::uint64_t done = 0; done != length && !failure;) {
        // A file of 2.5 MiB is read in steps of 1048576, 1048576 and 524288 bytes.
        std::size_t const step = length - done < read_block_bytes_ ? static_cast<std::size_t>(length - done)
                                                                   : read_block_bytes_;
        failure = file.read(block, step);
        digest.update(block, step);
        done += step;
    }
    // Freed before the failure test so that both outcomes release the block; record is written
    // only on success.
    delete[] block;
    if (failure)
        return failure;
    record.bytes = length;
    record.hash = digest.value();
    return {};
}

error_t commit_with_digest(replacing_file_t& file, char const* path, digest_record_t const& record) noexcept {
    std::lock_guard<std::mutex> turn(commit_lock_of_(path));
    digest_records_t records;
    digest_file_state_t const before = read_digest_file(path, records);
    // An unreadable digest also takes this branch. It contributes no records, so the pending
    // digest then lists the new one alone.
    if (before != digest_file_state_t::absent_k) {
        digest_records_t pending;
        pending.records[0] = record;
        pending.count = 1;
        // The new record goes first and an equal old one is skipped. With eight different old
        // records, the first seven are kept and the last is dropped.
        for (std::size_t i = 0; i != records.count && pending.count != digest_records_t::capacity; ++i)
            if (!(records.records[i] == record))
                pending.records[pending.count++] = records.records[i];
        if (error_t error = write_digest_file(path, pending)) {
            file.abandon();
            return error;
        }
    }
    if (detail::digest_commit_step_hook)
        detail::digest_commit_step_hook(1);
    // If this fails, the pending digest stays, still listing the earlier records it kept, and a
    // later save carries them over.
    if (error_t error = file.commit())
        return error;
    if (detail::digest_commit_step_hook)
        detail::digest_commit_step_hook(2);
    digest_records_t settled;
    settled.records[0] = record;
    settled.count = 1;
    // A failure here is dropped because the file is already in place. A digest that existed before
    // already lists the new record from the first step.
    write_digest_file(path, settled).dismiss();
    return {};
}

} // namespace ostra::quorvex
