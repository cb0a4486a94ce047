// qmesh-screenshare-helper: captures the input desktop (the secure desktop
// too) for the screen-share worker and injects its input there. No arguments.
#include "client/internal/screenshare/helper/helper.h"

int main() {
  namespace helper = qmesh::screenshare::helper;
  return helper::Main(QMESH_VERSION_TEXT, helper::SystemServices());
}
