#ifndef ZOR_UTILS_FILE_UTIL_H
#define ZOR_UTILS_FILE_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// Replacing a file so that a failure never leaves it half written: the bytes go to
// a hidden temporary file in the same folder (".<name>.XXXXXX"), which is synced and
// then renamed over `path`; the folder is synced after the rename. Short writes and
// interrupted calls are retried. On any failure the temporary file is removed and
// the file at `path`, if there was one, is left as it was; errno tells the reason.
//
// 0 on success; -1 the temporary file could not be created; -2 a write failed;
// -3 the file could not be synced or closed; -4 the rename failed. The new file has
// the permission bits `mode` (the umask does not apply). Nothing is logged: callers
// report the failure in their own words. Any thread may call it; two calls for the
// same path at once leave one of the two contents.
int WriteFileAtomically(const std::string& path, const void* data, size_t len, mode_t mode);

// The message of a WriteFileAtomically code, for the caller's report.
const char* WriteFileAtomicallyError(int code);

#endif
