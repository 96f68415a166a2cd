#ifndef ZOR_COMMON_LOGO_URL_H
#define ZOR_COMMON_LOGO_URL_H

#include <string_view>

// The URL form a node's "logo" must have, read by one linear pass with no regular
// expression (a peer sends its logo): "http://", "https://" or "ftp://"; an optional
// user ([A-Za-z0-9.-]+) with ":"-separated passwords ([A-Za-z0-9.&%$-]+) before "@";
// a host that is a dotted quad (first piece 1 ... 255, the others 0 ... 255, three-digit
// pieces may lead with 0 or 1) or a domain (dot-separated [A-Za-z0-9-]+ labels, at
// least two, the last two to four letters); an optional ":" port of digits; then any
// number of path pieces, each "/", one byte other than "/", and bytes of
// [A-Za-z0-9.,?'/+&%$#=~_@-]. Stateless; any thread.
bool IsLogoUrl(std::string_view text);

#endif
