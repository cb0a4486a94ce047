/*
 * Gives a fixed set of paths under the data directory their protected lists and writes the TLS key
 * file. EnsureQuillmeshACLs turns the rows of a table into paths and hands those that exist to
 * applySDDL, which parses the text and passes the list on to platform::acl. WriteKeyFileSecure
 * goes another way: it gives the descriptor to CreateFile itself, so a new key file does not exist
 * under wider rights even for a moment.
 */
#include "client/internal/winacl/winacl.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/acl/acl.h"

namespace qmesh::winacl {

namespace {

struct Target {
  const char* label;
  const char* name;  // nullptr: the data directory itself
  // Only picks the wording of the skip message; SetProtectedDACL asks the file system itself
  // whether the path is a directory.
  bool folder;
  const char* sddl;
};

const Target kTargets[] = {
    {"config root", nullptr, true, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
    {"Logs", "Logs", true, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;0x100023;;;AU)"},
    {"tunnels", "tunnels", true, "D:PAI(A;OICI;FA;;;SY)"},
    {"key.pem", "key.pem", false, "D:PAI(A;;FA;;;SY)"},
    {"auth-health.json", "auth-health.json", false, "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"},
};

// Same text as the key.pem row of kTargets, so a later EnsureQuillmeshACLs leaves the rights of a
// newly created key as they are. Change both together.
const char* const kKeyFileSDDL = "D:PAI(A;;FA;;;SY)";

}  // namespace

Status applySDDL(const std::string& path, const std::string& sddl) {
  auto sd = platform::acl::ParseSDDL(sddl);
  if (!sd) return Fail(Wrapf(sd.error(), "parse SDDL {}: {}", base::GoQuote(sddl), sd.error()));
  // A text such as "O:SY" parses but names no list and stops here; a list that is present but
  // empty goes on.
  if (!sd->has_dacl) return Fail(Wrap(platform::acl::ErrObjectNotFound, "extract DACL"));
  if (auto st = platform::acl::SetProtectedDACL(path, sd->dacl); !st) {
    return Fail(Wrap(st.error(), "SetNamedSecurityInfo"));
  }
  return Ok();
}

void EnsureQuillmeshACLs(const std::string& data_dir) {
  for (const auto& t : kTargets) {
    const std::string path = t.name == nullptr ? data_dir : base::JoinPath(data_dir, t.name);
    struct stat st{};
    // stat follows links, so a link to an existing place passes this check and is refused later,
    // by the open in SetProtectedDACL.
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        base::Logf("[winacl] {} skipped: {} does not exist yet ({})", t.label, t.folder ? "path" : "file", path);
      } else {
        base::Logf("[winacl] {} skipped: stat failed: {}", t.label, base::PathError("stat", path, err));
      }
      continue;
    }
    if (auto applied = applySDDL(path, t.sddl); !applied) {
      base::Logf("[winacl] {} ACL apply FAILED for {}: {}", t.label, path, applied.error());
    } else {
      base::Logf("[winacl] {} ACL applied: {}", t.label, path);
    }
  }
}

Status WriteKeyFileSecure(const std::string& path, const std::string& bytes) {
  auto sd = platform::acl::ParseSDDL(kKeyFileSDDL);
  if (!sd) return Fail(Wrap(sd.error(), "parse key.pem SDDL"));
  auto native = platform::acl::EncodePath(path);
  if (!native) return Fail(Wrap(native.error(), "encode key.pem path"));
  auto f = platform::acl::CreateFile(*native, *sd, platform::acl::Disposition::kCreateAlways);
  if (!f) return Fail(Wrapf(f.error(), "CreateFile {}: {}", path, f.error()));
  if (auto st = f->Write(bytes); !st) return Fail(Wrap(st.error(), "write key.pem bytes"));
  // Close also syncs, so an error that shows up only at that point still fails the call.
  if (auto st = f->Close(); !st) return Fail(Wrap(st.error(), "write key.pem bytes"));
  return Ok();
}

}  // namespace qmesh::winacl
