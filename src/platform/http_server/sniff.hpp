#pragma once
// Response content sniffing, for one case: a handler that writes a body under a status fixed
// earlier sends it without the content type it asked for, and the server names one from the
// body. The callback endpoint meets it when a decoding failure has fixed 400 and it then writes
// "ok" or the confirmation text (the 400-with-body rows of its reply table).

#include <string_view>

namespace platform::http {

// The Content-Type for a body sent without one: the MIME Sniffing standard's rules for
// identifying a resource with an unknown MIME type, with the sniff-scriptable flag set, over the
// body's first 1445 bytes (the scriptable patterns for HTML, XML and PDF, PostScript, the byte
// order marks, the image, audio and video, and archive patterns, then the text-or-binary
// fallback). Bodies that this server writes are UTF-8 text, so the textual results carry that
// charset: "text/html; charset=utf-8", "text/xml; charset=utf-8", "text/plain; charset=utf-8"
// (for example "ok"); a UTF-16 byte order mark gives "text/plain; charset=utf-16be" or
// "utf-16le"; a body with binary bytes gives "application/octet-stream".
std::string_view SniffContentType(std::string_view body) noexcept;

}  // namespace platform::http
