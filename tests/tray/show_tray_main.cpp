// qmesh-test-tray-gtk: a tray menu shaped like the trays' rows, shown by the
// GTK presenter, for tests that click it as a person does.
//   top level: checkbox "Row A" with the disabled sub-item "A detail",
//              "Group" (a sub-menu) holding checkbox "Row B" (checked) with
//              the sub-item "Retry B", then "Quit"
// Prints "clicked <title>" for each click. Reads commands on standard input:
//   check <title> | uncheck <title> | hide <title> | show <title>
//   box <warning|information|error|plain> <caption>   (prints "answer <caption> <n>")
//   quit
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "base/taskgroup.h"
#include "client/internal/tray/tray.h"
#include "platform/dialogs/dialogs.h"
#include "platform/tray/gtk/gtk.h"
#include "platform/tray/tray.h"

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace qmesh;
  namespace dlg = platform::dialogs;
  auto presenter = platform::tray::gtk::NewPresenter();
  if (!presenter) {
    std::fprintf(stderr, "no desktop: %s\n", presenter.error().message().c_str());
    return 1;
  }
  platform::tray::Tray t(std::move(*presenter));
  base::TaskGroup boxes;
  std::map<std::string, platform::tray::Item*> items;
  t.Run([&] {
    tray::SetSystrayIcon(t);
    t.SetTooltip("Quillmesh VPN");
    auto add = [&](platform::tray::Item* it, const std::string& title) {
      items[title] = it;
      it->OnClicked([title] { say("clicked " + title); });
      return it;
    };
    auto* a = add(t.AddMenuItemCheckbox("Row A", "", false), "Row A");
    add(a->AddSubMenuItem("A detail", ""), "A detail")->Disable();
    auto* group = t.AddMenuItem("Group", "");
    items["Group"] = group;
    auto* b = add(group->AddSubMenuItemCheckbox("Row B", "", true), "Row B");
    add(b->AddSubMenuItem("Retry B", ""), "Retry B");
    t.AddSeparator();
    items["Quit"] = t.AddMenuItem("Quit", "");
    items["Quit"]->OnClicked([&t] {
      say("clicked Quit");
      t.Quit();
    });
    say("ready");
    std::string verb;
    while (std::cin >> verb) {
      std::string rest;
      std::getline(std::cin, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (verb == "quit") break;
      if (verb == "box") {
        const auto sp = rest.find(' ');
        const std::string kind = rest.substr(0, sp), caption = sp == std::string::npos ? kind : rest.substr(sp + 1);
        const uint32_t icon = kind == "warning"       ? dlg::MB_ICONWARNING
                              : kind == "information" ? dlg::MB_ICONINFORMATION
                              : kind == "error"       ? dlg::MB_ICONERROR
                                                      : 0;
        auto box = t.Boxes()({caption, "The " + kind + " box called " + caption + ".", dlg::MB_OK | icon});
        boxes.Spawn("box", [box, caption](std::stop_token stop) {
          if (auto answer = box->WaitFor(std::chrono::minutes(10), stop))
            return say("answer " + caption + " " + std::to_string(*answer));
          box->Close();
        });
        continue;
      }
      auto it = items.find(rest);
      if (it == items.end()) {
        say("unknown " + rest);
        continue;
      }
      if (verb == "check") it->second->Check();
      if (verb == "uncheck") it->second->Uncheck();
      if (verb == "hide") it->second->Hide();
      if (verb == "show") it->second->Show();
      say("done " + verb + " " + rest);
    }
    t.Quit();
  });
  boxes.StopAndJoin();
  return 0;
}
