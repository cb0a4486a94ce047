#include "platform/desktop/desktop.h"

#include <cstdlib>

namespace qmesh::platform::desktop {

namespace {
thread_local std::string tDisplay;
thread_local bool tSet = false;
}  // namespace

std::string ThreadDisplay() {
  if (tSet) return tDisplay;
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? d : "";
}

void SetThreadDisplay(const std::string& name) {
  tDisplay = name;
  tSet = true;
}

}  // namespace qmesh::platform::desktop
