/*
 * Keeps one bearer token that SetToken can replace while Validate is checking a header. Validate
 * takes the token and its generation together under a shared lock, compares without the lock, and
 * then passes only if the generation is still the same. The three errors tell a bad header, an
 * empty slot and a wrong or outdated token apart.
 */
#include "client/internal/workerauth/workerauth.h"

#include <mutex>

#include "client/internal/daemonauth/daemonauth.h"

namespace qmesh::workerauth {

const Error ErrMalformedHeader("missing or malformed Authorization header");
const Error ErrTokenNotConfigured("worker auth token not configured");
const Error ErrTokenMismatch("worker auth token mismatch");

Result<std::string> Generate() { return daemonauth::Generate(); }

void TokenSlot::SetToken(const std::string& token) {
  auto copy = token.empty() ? nullptr : std::make_shared<const std::string>(token);
  std::unique_lock lk(mu_);
  // Rises even when the same token is set again or the slot is cleared, so a check that has read
  // the old number fails at its re-check.
  ++generation_;
  token_ = std::move(copy);
}

Status TokenSlot::Validate(std::string_view authorization) const {
  const auto presented = daemonauth::BearerToken(authorization);
  if (!presented) return Fail(ErrMalformedHeader);
  std::shared_ptr<const std::string> expected;
  uint64_t seen = 0;
  {
    std::shared_lock lk(mu_);
    // The shared pointer keeps this string alive after the unlock, even if SetToken replaces it
    // meanwhile.
    expected = token_;
    seen = generation_;
  }
  if (!expected) return Fail(ErrTokenNotConfigured);
  if (!daemonauth::constantTimeEqual(*presented, *expected)) return Fail(ErrTokenMismatch);
  // No lock is held here, so the hook may itself call SetToken, which needs mu_ exclusively.
  if (afterCompareForTest) afterCompareForTest();
  std::shared_lock lk(mu_);
  if (generation_ != seen) return Fail(ErrTokenMismatch);
  return Ok();
}

}  // namespace qmesh::workerauth
