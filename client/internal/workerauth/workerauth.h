// The worker token: a second bearer slot, set by the screen-share supervisor
// for every worker start and checked on the worker routes. Each SetToken
// bumps a generation, so a check that overlaps a change fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::workerauth {

extern const Error ErrMalformedHeader;     // "missing or malformed Authorization header"
extern const Error ErrTokenNotConfigured;  // "worker auth token not configured"
extern const Error ErrTokenMismatch;       // "worker auth token mismatch"

// 64 lower-case hex digits.
Result<std::string> Generate();
// Installs the token of the worker about to start ("" clears the slot).
void SetToken(const std::string& token);
// Checks an Authorization header value.
Status Validate(std::string_view authorization);

// Runs between the comparison and the generation re-check (tests only).
extern std::function<void()> afterCompareForTest;

}  // namespace qmesh::workerauth
