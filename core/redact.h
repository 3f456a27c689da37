// What a log line may say about a URL: its scheme, host and path, never its
// query or fragment, which carry sign-in codes and session tokens.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::core {

// The text with the query and fragment of every "scheme://" URL in it
// replaced by "…" ("?…" or "#…" stays to show one was there), and so are the
// `query = "…"` and `fragment = "…"` fields of Qt's URL error texts. A URL
// that opens after a quote runs to the last such quote in the text (a query
// may hold spaces and quotes); one that opens after "<" to the next ">"; any
// other one, once its query or fragment has begun, to the end of the line.
// Before its "?" or "#", an unquoted URL ends at white space, a quote or an
// angle bracket.
std::string without_url_secrets(std::string_view text);

}  // namespace quarvel::core
