// Stand-in for powershell.exe. It knows the scripts the client runs; for the
// toast script it records the toast it was asked to show (title and body as
// the script takes them from QMESH_FW_TITLE and QMESH_FW_BODY, and the
// application id) as one JSON line in toasts.jsonl of a root-only state
// folder (QMESH_POWERSHELL_STATE_DIR, else /var/lib/quillmesh-powershell).
// A -File script that calls the InputBox of Microsoft.VisualBasic shows a
// GTK entry dialog with the script's title and prompt and prints "RESULT:"
// and what was typed (nothing after Cancel or a close).
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/powershell/scripts.h"

namespace {

int Toast(const std::string& script) {
  std::smatch m;
  std::string app;
  // Either quote style is accepted around the application id: CreateToastNotifier("Abc") and
  // CreateToastNotifier('Abc') both give Abc.
  static const std::regex appRe(R"(CreateToastNotifier\(\s*["']([^"']*)["']\s*\))");
  if (std::regex_search(script, m, appRe)) app = m[1].str();
  // The record below takes title and body from the environment and not from the script text, so
  // the script has to refer to both variables for the record to match what it would show.
  const bool usesEnv = script.find("$env:QMESH_FW_TITLE") != std::string::npos &&
                       script.find("$env:QMESH_FW_BODY") != std::string::npos;
  if (app.empty() || !usesEnv || script.find("ToastText02") == std::string::npos) {
    std::fprintf(stderr, "The toast script is malformed.\n");
    return 1;
  }
  std::string dir = qmesh::base::Getenv("QMESH_POWERSHELL_STATE_DIR");
  if (dir.empty()) dir = "/var/lib/quillmesh-powershell";
  // The chmod that follows sets the mode on a folder that already existed as well.
  if (!qmesh::base::MkdirAll(dir, 0700)) {
    std::fprintf(stderr, "Cannot create %s.\n", dir.c_str());
    return 1;
  }
  ::chmod(dir.c_str(), 0700);
  qmesh::base::Json rec = {{"appId", app},
                           {"title", qmesh::base::Getenv("QMESH_FW_TITLE")},
                           {"body", qmesh::base::Getenv("QMESH_FW_BODY")}};
  // The newline joins the record before writing, so that one write call carries the whole line;
  // with O_APPEND it lands at the end of the file whatever other runs have added. A short write
  // counts as a failure.
  const std::string line = qmesh::base::ToJSON(rec) + "\n";
  const std::string path = qmesh::base::JoinPath(dir, "toasts.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "Cannot record the toast in %s.\n", path.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  return 0;
}

// The text of a PowerShell double-quoted string with its `r and `n escapes.
std::string Unescape(const std::string& s) {
  // A backtick takes the next character with it: r, n and t become control characters, and others
  // stand for themselves, so two backticks give one. A backtick at the very end has nothing to
  // escape and is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '`' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Prompt and title are cut out of the script by pattern, and one that is not found stays empty.
// The prompt was double-quoted and needs its escapes resolved; the title was single-quoted, where
// PowerShell has no backtick escapes.
int InputBox(const std::string& script) {
  std::smatch m;
  static const std::regex promptRe(R"re(\$prompt\s*=\s*"([^"]*)")re");
  static const std::regex callRe(R"re(InputBox\(\s*\$prompt\s*,\s*'([^']*)')re");
  std::string prompt, title;
  if (std::regex_search(script, m, promptRe)) prompt = Unescape(m[1].str());
  if (std::regex_search(script, m, callRe)) title = m[1].str();
  // gtk_init_check reports a missing display by its result, where gtk_init would end the program,
  // so the message and exit status remain ours.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "InputBox: cannot open the display\n");
    return 1;
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GtkDialogFlags(0), "_OK", GTK_RESPONSE_OK,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  // Carriage returns are left out because the label needs only the newline to break a line:
  // "a\r\nb" is shown as "a\nb".
  std::string shown;
  for (char c : prompt)
    if (c != '\r') shown += c;
  GtkWidget* label = gtk_label_new(shown.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* entry = gtk_entry_new();
  // Pressing Enter in the field answers OK, which takes both this and the default response set on
  // the next line.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 6);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_widget_grab_focus(entry);
  const int r = gtk_dialog_run(GTK_DIALOG(dialog));
  // The text belongs to the entry widget, so it is copied into a string before the dialog is
  // destroyed.
  const std::string answer = r == GTK_RESPONSE_OK ? gtk_entry_get_text(GTK_ENTRY(entry)) : "";
  gtk_widget_destroy(dialog);
  // The exit status is 0 after Cancel too, so a caller sees the same output for Cancel as for OK
  // with an empty field.
  std::printf("RESULT:%s\n", answer.c_str());
  return 0;
}

}  // namespace

// Two passes over the arguments. The first offers the first -File script to RunManageScript, which
// needs the arguments after the path; if that declines, the second takes the script text from
// whichever of -Command or -File comes first and picks a handler by what the text contains.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-File") continue;
    // Skips -File and its path: for "-File s.ps1 -Url u" the rest is "-Url u". The loop condition
    // guarantees that the path exists, so the start is at most the end of the list.
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());
    if (auto rc = qmesh::powershell::RunManageScript(args[i + 1], rest)) return *rc;
    break;
  }
  std::string script;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-Command" && i + 1 < args.size()) {
      script = args[i + 1];
      break;
    }
    if (args[i] == "-File" && i + 1 < args.size()) {
      auto text = qmesh::base::ReadFile(args[i + 1]);
      if (!text) {
        std::fprintf(stderr, "powershell: cannot read %s\n", args[i + 1].c_str());
        return 1;
      }
      script = *text;
      if (script.starts_with("\xEF\xBB\xBF")) script.erase(0, 3);
      // The entry dialog is offered for -File scripts alone; a -Command script with the same call
      // goes on to the checks below the loop.
      if (script.find("[Microsoft.VisualBasic.Interaction]::InputBox(") != std::string::npos) return InputBox(script);
      break;
    }
  }
  if (script.empty()) {
    std::fprintf(stderr, "powershell: only -Command scripts are supported\n");
    return 1;
  }
  if (script.find("ToastNotificationManager") != std::string::npos) return Toast(script);
  std::fprintf(stderr, "powershell: script not supported by this stand-in\n");
  return 1;
}
