// The worker token: a second bearer slot, set by the screen-share supervisor
// for every worker start and checked on the worker routes. Each SetToken
// bumps a generation, so a check that overlaps a change fails. A service run
// keeps one slot that its supervisor and its routes share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::workerauth {

extern const Error ErrMalformedHeader;     // "missing or malformed Authorization header"
extern const Error ErrTokenNotConfigured;  // "worker auth token not configured"
extern const Error ErrTokenMismatch;       // "worker auth token mismatch"

// 64 lower-case hex digits.
Result<std::string> Generate();

class TokenSlot {
 public:
  TokenSlot() = default;
  TokenSlot(const TokenSlot&) = delete;
  TokenSlot& operator=(const TokenSlot&) = delete;

  // Installs the token of the worker about to start ("" clears the slot).
  void SetToken(const std::string& token);
  // Checks an Authorization header value.
  [[nodiscard]] Status Validate(std::string_view authorization) const;

  // Runs between the comparison and the generation re-check (tests only;
  // set before any check runs).
  std::function<void()> afterCompareForTest;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::string> token_;
  uint64_t generation_ = 0;
};

}  // namespace qmesh::workerauth
