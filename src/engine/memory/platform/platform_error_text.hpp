#pragma once

namespace ostra::quorvex::detail {

/// The platform's text for the error number `code`, as `strerror` words it,
/// in storage that lives as long as the process and is never freed or
/// overwritten, so it may travel in an `error_t`. Safe to call from several
/// threads at once. Numbers outside 0 to 255 give "Unknown error".
char const* platform_error_text(int code) noexcept;

} // namespace ostra::quorvex::detail
