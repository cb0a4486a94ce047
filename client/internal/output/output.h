// Command results on standard output: an aligned table, indented JSON or
// bare values, as the command line's --format flag selects.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::output {

enum class Format { Table, JSON, Quiet };

// Lower-cased: "json" is JSON, "quiet" or "q" quiet, anything else table.
Format ParseFormat(std::string_view text);

// Each printer writes to `out` (a command's standard output) and flushes it.

// Header line, then one line per row; columns are padded with blanks to their
// widest cell (in code points) plus 2, the last cell of a line is not padded.
void Table(std::ostream& out, const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
// Table's text without printing it.
std::string FormatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

// The value as JSON indented by two blanks, HTML-special characters escaped,
// and a line feed.
Status JSON(std::ostream& out, const base::Json& value);

// One value per line.
void Quiet(std::ostream& out, const std::vector<std::string>& values);

std::string Str(const std::optional<std::string>& v, std::string_view fallback);
std::string Int(const std::optional<int64_t>& v, std::string_view fallback);
// The number, or "unlimited" without one.
std::string Limit(const std::optional<int64_t>& v);

}  // namespace qmesh::output
