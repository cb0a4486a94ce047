// The connection-manager script run with -File: its parameters go, each as
// one argument, to the window program qmesh-manage beside this stand-in,
// which then owns the process (standard error and exit status included).
#include "platform/powershell/scripts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/file.h"
#include "platform/exec/exec.h"

namespace qmesh::powershell {

namespace {

// These names do three jobs: the script text must declare each of them, the arguments are matched
// against them, and their order here is the order in which the window program gets its options.
constexpr const char* kParams[] = {"Url", "LogPath", "IconPath", "TokenPath"};

// Recognition goes by content, not by path. A UTF-8 byte order mark is cut off first, since the
// heading must stand at the very start of what remains.
bool isManageScript(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("# Quillmesh - Manage Connections")) return false;
  for (const char* p : kParams)
    if (text.find(std::string("[string]$") + p) == std::string_view::npos) return false;
  return text.find("& qmesh-manage") != std::string_view::npos;
}

}  // namespace

std::optional<int> RunManageScript(const std::string& script_path, const std::vector<std::string>& script_args) {
  auto text = base::ReadFile(script_path);
  if (!text || !isManageScript(*text)) return std::nullopt;
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < script_args.size(); ++i) {
    const std::string& a = script_args[i];
    bool known = false;
    for (const char* p : kParams) {
      if (a.size() > 1 && a[0] == '-' && strcasecmp(a.c_str() + 1, p) == 0) {
        if (i + 1 >= script_args.size()) {
          std::fprintf(stderr, "Missing an argument for parameter '%s'.\n", p);
          return 1;
        }
        // Stored under the spelling in kParams, so "-url X" and "-URL X" both fill "Url"; a
        // repeated parameter overwrites the earlier value. Advancing i consumes the value, even
        // one that starts with a dash.
        values[p] = script_args[++i];
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "A parameter cannot be found that matches parameter name '%s'.\n", a.c_str());
      return 1;
    }
  }
  const auto window = platform::exec::LookPath("qmesh-manage");
  if (!window) {
    std::fprintf(stderr, "The term 'qmesh-manage' is not recognized as the name of a cmdlet or program.\n");
    return 1;
  }
  std::vector<std::string> argv_s = {"qmesh-manage"};
  // All four pairs are passed even when some were not given: indexing the map yields an empty
  // string for those, so the program receives "-LogPath" followed by an empty argument.
  for (const char* p : kParams) {
    argv_s.push_back(std::string("-") + p);
    argv_s.push_back(values[p]);
  }
  std::vector<char*> argv;
  // The pointers refer to the strings inside argv_s, which must therefore not change between here
  // and execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(window->c_str(), argv.data());
  // Reached only when execv failed, because on success the process image has been replaced.
  std::fprintf(stderr, "qmesh-manage: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace qmesh::powershell
