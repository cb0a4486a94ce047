// The local API token: a random secret the service keeps in a token file
// (created once, readable by local users, writable only by SYSTEM and
// administrators), holds as it loaded it and checks on every guarded request
// as "Authorization: Bearer <token>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::daemonauth {

extern const Error ErrMalformedHeader;     // "missing or malformed Authorization header"
extern const Error ErrTokenNotConfigured;  // "daemon auth token not configured"
extern const Error ErrTokenMismatch;       // "daemon auth token mismatch"

// 64 lower-case hex digits from 32 secure random bytes.
Result<std::string> Generate();

// Checks an Authorization header value against `expected`, the token its
// caller holds ("" when it holds none): a service checks against the token
// it loaded. Ok when the request may pass.
Status ValidateAgainst(std::string_view authorization, std::string_view expected);

// The token after "Bearer " (scheme in any case), trimmed; nullopt when the
// header is malformed or holds no token.
std::optional<std::string> BearerToken(std::string_view authorization);
// A presented token against the expected one (the worker token's check
// too): every byte pair is compared, whatever the values; differing lengths
// are a mismatch at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Reads the token file, or creates it when missing; the token it holds.
Result<std::string> LoadOrCreateTokenFile(const std::string& path);
// Replaces the token file's content with a fresh token and returns it. A
// running service keeps the token it loaded until it restarts.
Result<std::string> RotateTokenFile(const std::string& path);

// QUILLMESH_DAEMON_AUTH_TOKEN_PATH, else Quillmesh/daemon-auth.token under
// PROGRAMDATA or, when that is unset, under the system's state root.
std::string TokenPath();
// auth-health.json beside the token file.
std::string AuthHealthStatePath();

// The folder that holds the token file and auth-health.json.
std::string StateDir();
// Creates `dir` (0750) when missing, then refuses it unless it is a real
// folder owned by root that no other user can write, below folders no other
// user can rename it out of. Every writer of the token file or
// auth-health.json calls this first.
Status EnsureSecureStateDir(const std::string& dir);

// Where the token folder lives when PROGRAMDATA is unset: a root-owned
// system folder, never a shared temporary directory.
inline constexpr std::string_view kSystemStateRoot = "/var/lib";

}  // namespace qmesh::daemonauth
