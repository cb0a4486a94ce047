/*
 * Creates, replaces and checks the daemon's bearer token. Loading and rotating both put the parent
 * folder through EnsureSecureStateDir before they touch the token file, and both write through
 * CreateTokenFile, so a new file gets the same access list either way. First creation writes
 * straight to the final path, while rotation writes a sibling file and moves it over the old one.
 * Checking a header touches no file: ValidateAgainst compares it with the token its caller passes
 * in.
 */
#include "client/internal/daemonauth/daemonauth.h"

#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/daemonauth/daemonauth_internal.h"
#include "platform/acl/acl.h"

namespace qmesh::daemonauth {

const Error ErrMalformedHeader("missing or malformed Authorization header");
const Error ErrTokenNotConfigured("daemon auth token not configured");
const Error ErrTokenMismatch("daemon auth token mismatch");

// SYSTEM and Administrators full control, Users read.
const char* const kTokenFileSDDL = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

MoveSteps DefaultMoveSteps() {
  return MoveSteps{[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                   platform::acl::MoveFileReplace};
}

namespace {

// Creates `native` (never an existing file) with the token file's list and
// writes the token; a failed write or close removes it.
Status CreateTokenFile(const std::string& shown, const std::string& native, const platform::acl::SecurityDescriptor& sd,
                       const std::string& token) {
  auto f = platform::acl::CreateFile(native, sd, platform::acl::Disposition::kCreateNew);
  if (!f) return Fail(Wrapf(f.error(), "CreateFile {}: {}", shown, f.error()));
  if (auto st = f->Write(token); !st) {
    (void)f->Close();  // the write failure is what is reported
    (void)base::RemoveIfExists(native);  // cleanup, best effort
    return Fail(Wrap(st.error(), "write token bytes"));
  }
  if (auto st = f->Close(); !st) {
    (void)base::RemoveIfExists(native);  // cleanup, best effort
    return Fail(Wrap(st.error(), "close token bytes"));
  }
  return Ok();
}

Status WriteNewTokenFile(const std::string& path, const std::string& token) {
  auto sd = platform::acl::ParseSDDL(kTokenFileSDDL);
  if (!sd) return Fail(Wrap(sd.error(), "parse token-file SDDL"));
  auto native = platform::acl::EncodePath(path);
  if (!native) return Fail(Wrap(native.error(), "encode token-file path"));
  return CreateTokenFile(path, *native, *sd, token);
}

// The new token is complete on disk under the temporary name before the move, so a failure before
// or during the attempts leaves the old token file in place.
Status ReplaceTokenFile(const std::string& path, const std::string& token, const MoveSteps& steps) {
  auto sd = platform::acl::ParseSDDL(kTokenFileSDDL);
  if (!sd) return Fail(Wrap(sd.error(), "parse token-file SDDL"));
  // A leftover has to go first, because CreateTokenFile refuses a name that already exists.
  const std::string tmp = path + ".new";
  (void)base::RemoveIfExists(tmp);  // left over from an interrupted rotation
  auto native_tmp = platform::acl::EncodePath(tmp);
  if (!native_tmp) return Fail(Wrap(native_tmp.error(), "encode token-file temp path"));
  QM_CHECK(CreateTokenFile(tmp, *native_tmp, *sd, token));
  auto native = platform::acl::EncodePath(path);
  if (!native) {
    (void)base::RemoveIfExists(tmp);  // cleanup, best effort
    return Fail(Wrap(native.error(), "encode token-file path"));
  }
  Status moved;
  // Access-denied and sharing-violation errors may pass once another process lets go of the file,
  // so they are retried: five attempts with four pauses, 200 ms of waiting at most.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    moved = steps.moveFileReplace(*native_tmp, *native);
    if (moved) return Ok();
    const bool transient =
        moved.error().Is(platform::acl::ErrAccessDenied) || moved.error().Is(platform::acl::ErrSharingViolation);
    // Breaking before the sleep means no pause follows the last attempt, and moved still holds its
    // error for the message below.
    if (!transient || attempt == 5) break;
    steps.sleepBetweenMoves(std::chrono::milliseconds(50));
  }
  (void)base::RemoveIfExists(tmp);  // cleanup, best effort
  return Fail(Wrapf(moved.error(), "MoveFileEx {} -> {}: {}", tmp, path, moved.error()));
}

}  // namespace

Result<std::string> Generate() { return base::RandomHex(32); }

std::optional<std::string> BearerToken(std::string_view authorization) {
  // The seven characters include the space, so "Bearer" alone is malformed. The size test also
  // keeps substr(7) within range.
  if (authorization.size() < 7 || base::ToLower(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
  const std::string_view token = base::TrimSpace(authorization.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // One differing bit leaves acc non-zero for good: 'f' ^ 'F' is 0x66 ^ 0x46 = 0x20.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from ending the loop early on a known value.
  volatile unsigned char result = acc;
  return result == 0;
}

// The header is judged first, so a malformed one reports ErrMalformedHeader even when no token is
// configured.
Status ValidateAgainst(std::string_view authorization, std::string_view expected) {
  const auto presented = BearerToken(authorization);
  if (!presented) return Fail(ErrMalformedHeader);
  if (expected.empty()) return Fail(ErrTokenNotConfigured);
  if (!constantTimeEqual(*presented, expected)) return Fail(ErrTokenMismatch);
  return Ok();
}

Result<std::string> LoadOrCreateTokenFile(const std::string& path) {
  const std::string dir = base::DirName(path);
  if (auto st = EnsureSecureStateDir(dir); !st) {
    return Fail(Wrapf(st.error(), "create daemon auth token dir {}: {}", dir, st.error()));
  }
  auto data = base::ReadFile(path);
  if (data) {
    std::string token = base::TrimSpaceCopy(*data);
    base::SecureZero(*data);
    if (token.empty()) {
      return Failf("daemon auth token file {} is empty (corrupt) — delete it and restart the daemon to regenerate",
                   path);
    }
    return token;
  }
  // Only a missing file leads to a new token. Any other read error stops here, so an existing
  // token is not replaced behind its clients' backs.
  if (!data.error().Is(base::ErrNotExist)) {
    return Fail(Wrapf(data.error(), "read daemon auth token {}: {}", path, data.error()));
  }
  auto token = Generate();
  if (!token) return Fail(Wrap(token.error(), "generate daemon auth token"));
  // Fails if the file has appeared since the read above, so two services starting together cannot
  // overwrite each other's token.
  if (auto st = WriteNewTokenFile(path, *token); !st) {
    return Fail(Wrapf(st.error(), "write daemon auth token {}: {}", path, st.error()));
  }
  return token;
}

// st carries the folder check into the replacement, which runs only if the folder passed; either
// failure gets the same prefix. The token is returned only once the move has succeeded.
Result<std::string> rotateTokenFile(const std::string& path, const MoveSteps& steps) {
  auto token = Generate();
  if (!token) return Fail(Wrap(token.error(), "generate daemon auth token"));
  Status st = EnsureSecureStateDir(base::DirName(path));
  if (st) st = ReplaceTokenFile(path, *token, steps);
  if (!st) return Fail(Wrapf(st.error(), "rotate daemon auth token {}: {}", path, st.error()));
  return token;
}

Result<std::string> RotateTokenFile(const std::string& path) { return rotateTokenFile(path, DefaultMoveSteps()); }

}  // namespace qmesh::daemonauth
