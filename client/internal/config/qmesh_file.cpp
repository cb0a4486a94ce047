/*
 * Turns an enrolment file into a record in stages: read the text, parse the JSON, map the fields,
 * then check the required ones. The first failure ends the work.
 */
#include "client/internal/config/qmesh_file.h"

#include "base/file.h"
#include "base/json_table.h"

namespace qmesh::config {

Result<QmeshFile> QmeshFileFromJSON(const base::Json& j, const std::string& path) {
  // The table is built on the first call and shared by later ones.
  static const auto table = base::JsonTable<QmeshFile>("config.QmeshFile")
                                .Int("version", &QmeshFile::Version)
                                .Str("server", &QmeshFile::Server)
                                .Str("token", &QmeshFile::Token)
                                .Str("siteName", &QmeshFile::SiteName)
                                .Str("userName", &QmeshFile::UserName);
  return table.Read(j, path);
}

Result<QmeshFile> ParseQmeshFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading .qmesh file"));
  auto json = base::ParseJSON(*data);
  if (!json) return Fail(Wrap(json.error(), "parsing .qmesh file"));
  auto read = QmeshFileFromJSON(*json, "config.QmeshFile");
  if (!read) return Fail(Wrap(read.error(), "parsing .qmesh file"));
  const QmeshFile& q = *read;
  // A missing number reads as 0 and a missing string as empty, so one test covers both absent and
  // blank fields. The site and user names may stay empty.
  if (q.Version == 0 || q.Server.empty() || q.Token.empty()) return Fail("invalid .qmesh file: missing required fields");
  return q;
}

}  // namespace qmesh::config
