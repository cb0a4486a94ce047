#include "client/internal/output/output.h"

#include <ostream>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::output {

Format ParseFormat(std::string_view text) {
  const std::string f = base::ToLower(text);
  if (f == "json") return Format::JSON;
  if (f == "quiet" || f == "q") return Format::Quiet;
  return Format::Table;
}

namespace {

// Elastic tab stops in the manner of Go's text/tabwriter (minimum width 0,
// padding 2, blanks): a column is a run of consecutive lines that have a
// tab-terminated cell at that index; text after a line's last tab is not
// part of any column and is never padded.
class TabWriter {
 public:
  explicit TabWriter(std::string_view text) {
    for (const auto& raw : base::Split(text, "\n")) {
      std::vector<std::string> cells = base::Split(raw, "\t");
      lines_.push_back(std::move(cells));
    }
    // Split leaves one empty line after a final line feed.
    if (!lines_.empty() && lines_.back().size() == 1 && lines_.back()[0].empty()) lines_.pop_back();
  }

  std::string Render() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  static constexpr size_t kPadding = 2;

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        const std::string& c = line[j];
        out_ += c;
        if (j < widths_.size()) out_.append(widths_[j] - base::RuneCount(c), ' ');
      }
      out_ += '\n';
    }
  }

  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;
      WriteLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1; ++cur) {
        const auto& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, base::RuneCount(line[column]) + kPadding);
      }
      widths_.push_back(width);
      Format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      // The line that ended the block has no cell here; skipping it is safe.
    }
    WriteLines(line0, line1);
  }

  std::vector<std::vector<std::string>> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

std::string JoinTabs(const std::vector<std::string>& cells) {
  std::string s;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) s += '\t';
    s += cells[i];
  }
  return s;
}

}  // namespace

std::string FormatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  std::string text = JoinTabs(headers) + "\n";
  for (const auto& r : rows) text += JoinTabs(r) + "\n";
  return TabWriter(text).Render();
}

void Table(std::ostream& out, const std::vector<std::string>& headers,
           const std::vector<std::vector<std::string>>& rows) {
  out << FormatTable(headers, rows);
  out.flush();
}

Status JSON(std::ostream& out, const base::Json& value) {
  out << base::ToJSONIndent(value) << '\n';
  out.flush();
  if (!out) return Fail("write error on standard output");
  return Ok();
}

void Quiet(std::ostream& out, const std::vector<std::string>& values) {
  for (const auto& v : values) out << v << '\n';
  out.flush();
}

std::string Str(const std::optional<std::string>& v, std::string_view fallback) {
  return v ? *v : std::string(fallback);
}

std::string Int(const std::optional<int64_t>& v, std::string_view fallback) {
  return v ? fmt::format("{}", *v) : std::string(fallback);
}

std::string Limit(const std::optional<int64_t>& v) { return Int(v, "unlimited"); }

}  // namespace qmesh::output
