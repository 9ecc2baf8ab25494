#pragma once

namespace ostra::quorvex::detail {

/// The platform's text for the error number `code`, as `strerror` words it,
/// in storage that lives as long as the process and is never freed or
/// overwritten, so it may travel in an `error_t`. Safe to call from several
/// threads at once. Numbers outside 0 to 255 give "Unknown error".
char const* platform_error_text(int code) noexcept;

/// `message` followed by the platform's text for `code` in parentheses, as
/// "View the map failed! (Cannot allocate memory)", in storage that lives as
/// long as the process, made once per pair and shared afterwards. `message`
/// must be a static text. Safe to call from several threads at once. Without
/// memory for the combined text, `message` alone.
char const* platform_error_text_after(char const* message, int code) noexcept;

} // namespace ostra::quorvex::detail
