#pragma once

// Where a test stops a save with a digest, as a crash would.

namespace ostra::quorvex {

namespace detail {

/// Test hook: when set, `commit_with_digest` calls it with 1 after step 1
/// and with 2 after step 2, so that a test can end the process there as a
/// crash would. Null outside such tests.
extern void (*digest_commit_step_hook)(int step);

} // namespace detail

} // namespace ostra::quorvex
