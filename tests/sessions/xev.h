// Reading what xev printed: the keys pressed or released and the buttons
// pressed, in order.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace qmesh::testsessions {

// KeyPress (or KeyRelease) keysym names, or with `keycodes` their keycodes
// (a release reads as the keysym of the Shift level in force then, the
// keycode is the key's). The Shift an injection adds around a character of
// the other level is left out: no test here holds Shift itself.
inline std::vector<std::string> XevKeys(const std::string& out, bool releases = false, bool keycodes = false) {
  std::vector<std::string> got;
  static const std::regex press(
      R"(KeyPress event[^\n]*\n[^\n]*\n[^\n]*keycode (\d+) \(keysym 0x[0-9a-f]+, ([A-Za-z0-9_]+)\))");
  static const std::regex release(
      R"(KeyRelease event[^\n]*\n[^\n]*\n[^\n]*keycode (\d+) \(keysym 0x[0-9a-f]+, ([A-Za-z0-9_]+)\))");
  const std::regex& kind = releases ? release : press;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kind); it != std::sregex_iterator(); ++it)
    if ((*it)[2] != "Shift_L" && (*it)[2] != "Shift_R") got.push_back((*it)[keycodes ? 1 : 2]);
  return got;
}

// ButtonPress events as "button@root x,root y".
inline std::vector<std::string> XevButtons(const std::string& out) {
  std::vector<std::string> got;
  static const std::regex press(R"(ButtonPress event[^\n]*\n[^\n]*root:\((\d+),(\d+)\),\n[^\n]*button (\d+),)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), press); it != std::sregex_iterator(); ++it)
    got.push_back((*it)[3].str() + "@" + (*it)[1].str() + "," + (*it)[2].str());
  return got;
}

}  // namespace qmesh::testsessions
