// What the admin command families share beyond cmd.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/cmd/cmd.h"
#include "client/internal/api/records.h"
#include "client/internal/output/output.h"

namespace qmesh::cmd {

// The first 8 bytes of an id, or the whole id when it is shorter.
std::string shortID(std::string_view id);

// One answer to a prompt: a line of the command's input with its line end
// and surrounding white space removed; "" at the end of the input.
std::string readAnswer(Invocation& inv);

// A command body with the admin client from getClient made first (its error
// returned unchanged).
using AdminBody = std::function<Status(Invocation&, AdminClient&)>;
RunFn adminCommand(const Services& s, AdminBody body);

// An answer printed as a generic JSON value: objects with sorted keys,
// numbers as Go's float64, null when the answer is not JSON.
Status printGeneric(std::ostream& out, const std::string& body);

// "/<collection>/<escaped id><suffix>".
std::string idPath(std::string_view collection, std::string_view id, std::string_view suffix = {});

// Flag definitions of the admin commands.
FlagDef textFlag(std::string name, std::string help, bool required = false, std::string def = "");
FlagDef intFlag(std::string name, std::string help, std::string def);

// A decoded list by --format: JSON of the records, quiet whole ids, or a
// table with one row per record, in answer order. `answer` is the text the
// list was decoded from: an answer of null stays null in JSON.
template <typename T>
Status printList(Invocation& inv, const std::string& answer, const std::vector<T>& items,
                 const std::vector<std::string>& headers, std::vector<std::string> (*row)(const T&)) {
  switch (getFormat(inv)) {
    case output::Format::JSON: {
      if (const auto doc = base::ParseJSON(answer); doc && doc->is_null()) return output::JSON(inv.Out(), nullptr);
      base::Json a = base::Json::array();
      for (const auto& item : items) a.push_back(api::ToJson(item));
      return output::JSON(inv.Out(), a);
    }
    case output::Format::Quiet: {
      std::vector<std::string> ids;
      for (const auto& item : items) ids.push_back(item.ID);
      output::Quiet(inv.Out(), ids);
      return Ok();
    }
    case output::Format::Table: break;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : items) rows.push_back(row(item));
  output::Table(inv.Out(), headers, rows);
  return Ok();
}

}  // namespace qmesh::cmd
