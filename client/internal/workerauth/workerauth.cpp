#include "client/internal/workerauth/workerauth.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "client/internal/daemonauth/daemonauth.h"

namespace qmesh::workerauth {

const Error ErrMalformedHeader("missing or malformed Authorization header");
const Error ErrTokenNotConfigured("worker auth token not configured");
const Error ErrTokenMismatch("worker auth token mismatch");

std::function<void()> afterCompareForTest;

namespace {

std::shared_mutex slot_mu;
std::shared_ptr<const std::string> slot;
uint64_t generation = 0;

}  // namespace

Result<std::string> Generate() { return daemonauth::Generate(); }

void SetToken(const std::string& token) {
  auto copy = token.empty() ? nullptr : std::make_shared<const std::string>(token);
  std::unique_lock lk(slot_mu);
  ++generation;
  slot = std::move(copy);
}

Status Validate(std::string_view authorization) {
  const auto presented = daemonauth::BearerToken(authorization);
  if (!presented) return Fail(ErrMalformedHeader);
  std::shared_ptr<const std::string> expected;
  uint64_t seen = 0;
  {
    std::shared_lock lk(slot_mu);
    expected = slot;
    seen = generation;
  }
  if (!expected) return Fail(ErrTokenNotConfigured);
  if (!daemonauth::constantTimeEqual(*presented, *expected)) return Fail(ErrTokenMismatch);
  if (afterCompareForTest) afterCompareForTest();
  std::shared_lock lk(slot_mu);
  if (generation != seen) return Fail(ErrTokenMismatch);
  return Ok();
}

}  // namespace qmesh::workerauth
