#include "client/internal/config/qmesh_file.h"

#include "base/file.h"
#include "base/json.h"

namespace qmesh::config {

Result<QmeshFile> ParseQmeshFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading .qmesh file"));
  auto json = base::ParseJSON(*data);
  if (!json) return Fail(Wrap(json.error(), "parsing .qmesh file"));
  base::JsonFields f(*json, "config.QmeshFile");
  QmeshFile q;
  q.Version = f.Int("version");
  q.Server = f.Str("server");
  q.Token = f.Str("token");
  q.SiteName = f.Str("siteName");
  q.UserName = f.Str("userName");
  if (auto st = f.status(); !st) return Fail(Wrap(st.error(), "parsing .qmesh file"));
  if (q.Version == 0 || q.Server.empty() || q.Token.empty()) return Fail("invalid .qmesh file: missing required fields");
  return q;
}

}  // namespace qmesh::config
