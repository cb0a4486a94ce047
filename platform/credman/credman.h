// Generic credentials of the Windows Credential Manager, read and delete only.
// Entries live one file each (named by the hex of the target name) in a
// root-only state folder, so they outlive the process as Windows keeps them.
#pragma once

#include <string>

#include "base/error.h"

namespace qmesh::platform::credman {

// "Element not found." (ERROR_NOT_FOUND), as CredRead answers a missing entry.
extern const Error ErrNotFound;

// The machine's state folder; every call is handed the folder it works in
// (tests hand one of their own).
inline constexpr const char* kStateDir = "/var/lib/quillmesh-platform/credman";

// The credential blob of the generic credential `target`.
Result<std::string> Read(const std::string& state_dir, const std::string& target);
// Deletes the generic credential `target`; missing fails with ErrNotFound.
Status Delete(const std::string& state_dir, const std::string& target);

// Leaves an entry as an older release did. The client never writes the
// store; tests use this to set up what such a release left behind.
Status Plant(const std::string& state_dir, const std::string& target, const std::string& blob);

}  // namespace qmesh::platform::credman
